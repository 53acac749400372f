// One pw_stream per open device, with a thread loop of its own ("qm.pipewire") for the
// control side. Each cycle renders exactly the frames the graph asks for, in the process
// callback on the stream's data thread ("qm.pipewire.rt"): one wake-up per cycle and nothing
// queued beyond it. The stream asks for cycles of the preferred period while a start is
// heard, and of the servers' steady one from a second after each start: what plays stays where
// the start put it while the player's queue covers the two cycles the graph takes ahead, so
// longer cycles then only wake the thread less. Leaves out device choice (the session manager
// links the stream to the default sink).
//
// libpipewire is loaded when the first stream opens, as SDL is, so a program that plays
// nothing never binds it.
#include "PipeWireOutputDevice.h"

#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "LoadedLibrary.h"
#include "MonotonicClock.h"
#include "RenderPass.h"
#include "StreamIdentity.h"

namespace qm {
namespace {

constexpr uint32_t frameBytes = 2 * sizeof(float);
// How long the server may take to make the stream's node before open() gives up.
constexpr auto acceptTimeout = std::chrono::seconds(3);
// From a start to the steady period: the start has long been heard by then.
constexpr time_t steadyAfterSeconds = 1;

// The calls of libpipewire's that the device makes, from the library loaded once per process.
struct PipeWire {
    decltype(&pw_init) init = nullptr;
    decltype(&pw_thread_loop_new) threadLoopNew = nullptr;
    decltype(&pw_thread_loop_get_loop) threadLoopGetLoop = nullptr;
    decltype(&pw_thread_loop_start) threadLoopStart = nullptr;
    decltype(&pw_thread_loop_stop) threadLoopStop = nullptr;
    decltype(&pw_thread_loop_lock) threadLoopLock = nullptr;
    decltype(&pw_thread_loop_unlock) threadLoopUnlock = nullptr;
    decltype(&pw_thread_loop_signal) threadLoopSignal = nullptr;
    decltype(&pw_thread_loop_timed_wait) threadLoopTimedWait = nullptr;
    decltype(&pw_thread_loop_destroy) threadLoopDestroy = nullptr;
    decltype(&pw_properties_new) propertiesNew = nullptr;
    decltype(&pw_context_new) contextNew = nullptr;
    decltype(&pw_context_connect) contextConnect = nullptr;
    decltype(&pw_context_destroy) contextDestroy = nullptr;
    decltype(&pw_core_disconnect) coreDisconnect = nullptr;
    decltype(&pw_stream_new) streamNew = nullptr;
    decltype(&pw_stream_add_listener) streamAddListener = nullptr;
    decltype(&pw_stream_connect) streamConnect = nullptr;
    decltype(&pw_stream_update_properties) streamUpdateProperties = nullptr;
    decltype(&pw_stream_dequeue_buffer) streamDequeueBuffer = nullptr;
    decltype(&pw_stream_queue_buffer) streamQueueBuffer = nullptr;
    decltype(&pw_stream_destroy) streamDestroy = nullptr;
    std::string missing; // why the library is not there; empty when it is

    static const PipeWire& library() {
        static const PipeWire loaded = load();
        return loaded;
    }

private:
    static PipeWire load() {
        PipeWire pw;
        const LoadedLibrary library("libpipewire-0.3.so.0", "PipeWire");
        if (!library.missing().empty()) {
            pw.missing = library.missing();
            return pw;
        }
        if (!library.find("pw_init", pw.init) ||
            !library.find("pw_thread_loop_new", pw.threadLoopNew) ||
            !library.find("pw_thread_loop_get_loop", pw.threadLoopGetLoop) ||
            !library.find("pw_thread_loop_start", pw.threadLoopStart) ||
            !library.find("pw_thread_loop_stop", pw.threadLoopStop) ||
            !library.find("pw_thread_loop_lock", pw.threadLoopLock) ||
            !library.find("pw_thread_loop_unlock", pw.threadLoopUnlock) ||
            !library.find("pw_thread_loop_signal", pw.threadLoopSignal) ||
            !library.find("pw_thread_loop_timed_wait", pw.threadLoopTimedWait) ||
            !library.find("pw_thread_loop_destroy", pw.threadLoopDestroy) ||
            !library.find("pw_properties_new", pw.propertiesNew) ||
            !library.find("pw_context_new", pw.contextNew) ||
            !library.find("pw_context_connect", pw.contextConnect) ||
            !library.find("pw_context_destroy", pw.contextDestroy) ||
            !library.find("pw_core_disconnect", pw.coreDisconnect) ||
            !library.find("pw_stream_new", pw.streamNew) ||
            !library.find("pw_stream_add_listener", pw.streamAddListener) ||
            !library.find("pw_stream_connect", pw.streamConnect) ||
            !library.find("pw_stream_update_properties", pw.streamUpdateProperties) ||
            !library.find("pw_stream_dequeue_buffer", pw.streamDequeueBuffer) ||
            !library.find("pw_stream_queue_buffer", pw.streamQueueBuffer) ||
            !library.find("pw_stream_destroy", pw.streamDestroy)) {
            pw.missing = "PipeWire is too old: it lacks calls the audio device needs";
            return pw;
        }
        pw.init(nullptr, nullptr);
        return pw;
    }
};

std::string latencyOf(uint32_t frames, double rate) {
    return std::to_string(frames) + "/" + std::to_string(std::lround(rate));
}

} // namespace

struct PipeWireOutputDevice::Stream {
    const PipeWire& pw;
    MainMixer& mixer;
    const double rate;
    const DevicePeriods periods;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // On the thread loop, under its lock.
    spa_source* steadyTimer = nullptr;
    uint32_t askedFrames = 0;
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    std::string error;
    // Data thread only.
    bool named = false;

    Stream(const PipeWire& library, MainMixer& m, double r, const DevicePeriods& p)
        : pw(library), mixer(m), rate(r), periods(p) {}

    // The thread loop stops first, so that no control callback runs while the rest goes;
    // destroying the context stops and joins its data thread, after which process() is
    // never called again.
    ~Stream() {
        if (loop)
            pw.threadLoopStop(loop);
        if (steadyTimer)
            pw_loop_destroy_source(pw.threadLoopGetLoop(loop), steadyTimer);
        if (stream)
            pw.streamDestroy(stream);
        if (core)
            pw.coreDisconnect(core);
        if (context)
            pw.contextDestroy(context);
        if (loop)
            pw.threadLoopDestroy(loop);
    }

    // Under the thread loop's lock.
    void ask(uint32_t frames) {
        if (frames == askedFrames)
            return;
        askedFrames = frames;
        const std::string latency = latencyOf(frames, rate);
        spa_dict_item item{PW_KEY_NODE_LATENCY, latency.c_str()};
        spa_dict dict{0, 1, &item};
        pw.streamUpdateProperties(stream, &dict);
    }

    static void stateChanged(void* data, pw_stream_state, pw_stream_state now, const char* why) {
        auto* self = static_cast<Stream*>(data);
        self->state = now;
        if (now == PW_STREAM_STATE_ERROR)
            self->error = why ? why : "the stream failed";
        self->pw.threadLoopSignal(self->loop, false);
    }

    static void steady(void* data, uint64_t) {
        auto* self = static_cast<Stream*>(data);
        self->ask(self->periods.serverSteady);
    }

    // The real-time path: no lock, no allocation, nothing that blocks.
    static void process(void* data) {
        auto* self = static_cast<Stream*>(data);
        if (!self->named) {
            self->named = true;
            pthread_setname_np(pthread_self(), "qm.pipewire.rt");
        }
        pw_buffer* buffer = self->pw.streamDequeueBuffer(self->stream);
        if (!buffer)
            return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data && plane.chunk) {
            uint32_t capacity = plane.maxsize / frameBytes;
            uint64_t wanted = buffer->requested ? buffer->requested : self->periods.preferred;
            RenderPass pass;
            pass.out = static_cast<float*>(plane.data);
            pass.frames = static_cast<uint32_t>(std::min<uint64_t>(wanted, capacity));
            pass.rate = self->rate;
            pass.playNs = monotonicNs();
            self->mixer.render(pass);
            plane.chunk->offset = 0;
            plane.chunk->stride = frameBytes;
            plane.chunk->size = pass.frames * frameBytes;
        }
        self->pw.streamQueueBuffer(self->stream, buffer);
    }

    static constexpr pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = stateChanged;
        e.process = process;
        return e;
    }();
};

PipeWireOutputDevice::PipeWireOutputDevice() = default;

PipeWireOutputDevice::~PipeWireOutputDevice() = default;

std::optional<std::string> PipeWireOutputDevice::open(double rate, const DevicePeriods& periods,
                                                      MainMixer& mixer) {
    std::lock_guard lock(mutex_);
    absent_ = false;
    if (stream_)
        return std::nullopt;
    const PipeWire& pw = PipeWire::library();
    if (!pw.missing.empty()) {
        absent_ = true;
        return pw.missing;
    }
    namespace id = streamIdentity;
    auto s = std::make_unique<Stream>(pw, mixer, rate, periods);
    s->loop = pw.threadLoopNew("qm.pipewire", nullptr);
    if (!s->loop)
        return std::string("PipeWire's thread could not start: ") + std::strerror(errno);
    // The configuration every PipeWire audio client uses: the data thread gets real-time
    // priority where the system allows it.
    s->context = pw.contextNew(
        pw.threadLoopGetLoop(s->loop),
        pw.propertiesNew(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME, id::appName,
                         PW_KEY_APP_ID, id::appId, PW_KEY_APP_ICON_NAME, id::iconName, nullptr),
        0);
    if (!s->context)
        return std::string("PipeWire could not start: ") + std::strerror(errno);
    if (pw.threadLoopStart(s->loop) != 0)
        return std::string("PipeWire's thread could not start.");
    pw.threadLoopLock(s->loop);
    auto fail = [&](std::string why) {
        pw.threadLoopUnlock(s->loop);
        return std::optional<std::string>(std::move(why));
    };
    s->core = pw.contextConnect(s->context, nullptr, 0);
    if (!s->core) {
        absent_ = true;
        return fail(std::string("PipeWire is not running: ") + std::strerror(errno));
    }
    s->askedFrames = periods.preferred;
    const std::string latency = latencyOf(periods.preferred, rate);
    s->stream =
        pw.streamNew(s->core, id::nodeDescription,
                     pw.propertiesNew(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                      PW_KEY_MEDIA_ROLE, id::role, PW_KEY_MEDIA_NAME,
                                      id::streamName, PW_KEY_NODE_NAME, id::nodeName,
                                      PW_KEY_NODE_DESCRIPTION, id::nodeDescription, PW_KEY_APP_NAME,
                                      id::appName, PW_KEY_APP_ID, id::appId, PW_KEY_APP_ICON_NAME,
                                      id::iconName, PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
    if (!s->stream)
        return fail(std::string("PipeWire refused the stream: ") + std::strerror(errno));
    pw.streamAddListener(s->stream, &s->listener, &Stream::events, s.get());
    s->steadyTimer = pw_loop_add_timer(pw.threadLoopGetLoop(s->loop), &Stream::steady, s.get());

    uint8_t podBytes[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBytes, sizeof podBytes);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = static_cast<uint32_t>(std::lround(rate));
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    int connected = pw.streamConnect(s->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                     static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                  PW_STREAM_FLAG_MAP_BUFFERS |
                                                                  PW_STREAM_FLAG_RT_PROCESS),
                                     params, 1);
    if (connected < 0)
        return fail(std::string("PipeWire refused the stream: ") + std::strerror(-connected));
    // Paused is enough: the node exists, and it plays once the session manager links it.
    auto deadline = std::chrono::steady_clock::now() + acceptTimeout;
    while (s->state != PW_STREAM_STATE_PAUSED && s->state != PW_STREAM_STATE_STREAMING &&
           s->state != PW_STREAM_STATE_ERROR && std::chrono::steady_clock::now() < deadline)
        pw.threadLoopTimedWait(s->loop, 1);
    if (s->state == PW_STREAM_STATE_ERROR)
        return fail("PipeWire stopped the stream: " + s->error);
    if (s->state != PW_STREAM_STATE_PAUSED && s->state != PW_STREAM_STATE_STREAMING)
        return fail("PipeWire did not take the stream within 3 seconds.");
    pw.threadLoopUnlock(s->loop);
    stream_ = std::move(s);
    return std::nullopt;
}

void PipeWireOutputDevice::close() {
    std::lock_guard lock(mutex_);
    stream_.reset();
}

void PipeWireOutputDevice::playbackBegan() {
    std::lock_guard lock(mutex_);
    if (!stream_)
        return;
    // The short period until this start has been heard, then the servers' steady one.
    Stream& s = *stream_;
    s.pw.threadLoopLock(s.loop);
    s.ask(s.periods.preferred);
    timespec after{steadyAfterSeconds, 0};
    pw_loop_update_timer(s.pw.threadLoopGetLoop(s.loop), s.steadyTimer, &after, nullptr, false);
    s.pw.threadLoopUnlock(s.loop);
}

} // namespace qm
