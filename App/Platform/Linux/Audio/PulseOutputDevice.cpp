// One context and one playback stream per open device, on a threaded main loop of
// libpulse's ("qm.pulse"), which also runs the write requests: each renders the bytes asked
// for into the server's own buffer. Two periods of target latency with one period per
// request: the server asks once a period, and a start lands behind at most two periods of
// silence. The steady periods only make the server take more ahead from the player's queue;
// what plays stays where the start put it. Leaves out device choice, and never starts a
// server (no autospawn).
//
// libpulse is loaded when the first stream opens, as SDL is.
#include "PulseOutputDevice.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "LoadedLibrary.h"
#include "MonotonicClock.h"
#include "RenderPass.h"
#include "StreamIdentity.h"

namespace qm {
namespace {

// One stereo frame: two 4-byte floats, 8 bytes. libpulse counts in bytes and the mixer in frames,
// so each conversion between them goes through this.
constexpr uint32_t frameBytes = 2 * sizeof(float);
// From a start to the steady period: the start has long been heard by then.
constexpr pa_usec_t steadyAfterUs = 1'000'000;
// How long the server may take to accept the connection and the stream before open() gives up.
constexpr pa_usec_t acceptTimeoutUs = 3'000'000;

// The calls of libpulse's that the device makes, from the library loaded once per process.
struct Pulse {
    decltype(&pa_threaded_mainloop_new) mainloopNew = nullptr;
    decltype(&pa_threaded_mainloop_free) mainloopFree = nullptr;
    decltype(&pa_threaded_mainloop_start) mainloopStart = nullptr;
    decltype(&pa_threaded_mainloop_stop) mainloopStop = nullptr;
    decltype(&pa_threaded_mainloop_lock) mainloopLock = nullptr;
    decltype(&pa_threaded_mainloop_unlock) mainloopUnlock = nullptr;
    decltype(&pa_threaded_mainloop_wait) mainloopWait = nullptr;
    decltype(&pa_threaded_mainloop_signal) mainloopSignal = nullptr;
    decltype(&pa_threaded_mainloop_get_api) mainloopApi = nullptr;
    decltype(&pa_threaded_mainloop_set_name) mainloopSetName = nullptr;
    decltype(&pa_proplist_new) proplistNew = nullptr;
    decltype(&pa_proplist_sets) proplistSets = nullptr;
    decltype(&pa_proplist_free) proplistFree = nullptr;
    decltype(&pa_context_new_with_proplist) contextNew = nullptr;
    decltype(&pa_context_set_state_callback) contextSetStateCallback = nullptr;
    decltype(&pa_context_connect) contextConnect = nullptr;
    decltype(&pa_context_get_state) contextGetState = nullptr;
    decltype(&pa_context_errno) contextErrno = nullptr;
    decltype(&pa_context_disconnect) contextDisconnect = nullptr;
    decltype(&pa_context_unref) contextUnref = nullptr;
    decltype(&pa_context_rttime_new) rttimeNew = nullptr;
    decltype(&pa_context_rttime_restart) rttimeRestart = nullptr;
    decltype(&pa_rtclock_now) rtclockNow = nullptr;
    decltype(&pa_strerror) strerror = nullptr;
    decltype(&pa_stream_new_with_proplist) streamNew = nullptr;
    decltype(&pa_stream_set_state_callback) streamSetStateCallback = nullptr;
    decltype(&pa_stream_set_write_callback) streamSetWriteCallback = nullptr;
    decltype(&pa_stream_connect_playback) streamConnectPlayback = nullptr;
    decltype(&pa_stream_get_state) streamGetState = nullptr;
    decltype(&pa_stream_begin_write) streamBeginWrite = nullptr;
    decltype(&pa_stream_write) streamWrite = nullptr;
    decltype(&pa_stream_set_buffer_attr) streamSetBufferAttr = nullptr;
    decltype(&pa_stream_disconnect) streamDisconnect = nullptr;
    decltype(&pa_stream_unref) streamUnref = nullptr;
    decltype(&pa_operation_unref) operationUnref = nullptr;
    std::string missing; // why the library is not there; empty when it is

    static const Pulse& library() {
        // A static local is initialised once even when threads race here, and a failed load is
        // kept as well: a library that was missing at the first open stays missing until the
        // process ends.
        static const Pulse loaded = load();
        return loaded;
    }

private:
    static Pulse load() {
        Pulse pa;
        const LoadedLibrary library("libpulse.so.0", "PulseAudio");
        if (!library.missing().empty()) {
            pa.missing = library.missing();
            return pa;
        }
        // The chain stops at the first name not found and leaves the later pointers null, so
        // `missing` has to be checked before any of them is called.
        if (!library.find("pa_threaded_mainloop_new", pa.mainloopNew) ||
            !library.find("pa_threaded_mainloop_free", pa.mainloopFree) ||
            !library.find("pa_threaded_mainloop_start", pa.mainloopStart) ||
            !library.find("pa_threaded_mainloop_stop", pa.mainloopStop) ||
            !library.find("pa_threaded_mainloop_lock", pa.mainloopLock) ||
            !library.find("pa_threaded_mainloop_unlock", pa.mainloopUnlock) ||
            !library.find("pa_threaded_mainloop_wait", pa.mainloopWait) ||
            !library.find("pa_threaded_mainloop_signal", pa.mainloopSignal) ||
            !library.find("pa_threaded_mainloop_get_api", pa.mainloopApi) ||
            !library.find("pa_threaded_mainloop_set_name", pa.mainloopSetName) ||
            !library.find("pa_proplist_new", pa.proplistNew) ||
            !library.find("pa_proplist_sets", pa.proplistSets) ||
            !library.find("pa_proplist_free", pa.proplistFree) ||
            !library.find("pa_context_new_with_proplist", pa.contextNew) ||
            !library.find("pa_context_set_state_callback", pa.contextSetStateCallback) ||
            !library.find("pa_context_connect", pa.contextConnect) ||
            !library.find("pa_context_get_state", pa.contextGetState) ||
            !library.find("pa_context_errno", pa.contextErrno) ||
            !library.find("pa_context_disconnect", pa.contextDisconnect) ||
            !library.find("pa_context_unref", pa.contextUnref) ||
            !library.find("pa_context_rttime_new", pa.rttimeNew) ||
            !library.find("pa_context_rttime_restart", pa.rttimeRestart) ||
            !library.find("pa_rtclock_now", pa.rtclockNow) ||
            !library.find("pa_strerror", pa.strerror) ||
            !library.find("pa_stream_new_with_proplist", pa.streamNew) ||
            !library.find("pa_stream_set_state_callback", pa.streamSetStateCallback) ||
            !library.find("pa_stream_set_write_callback", pa.streamSetWriteCallback) ||
            !library.find("pa_stream_connect_playback", pa.streamConnectPlayback) ||
            !library.find("pa_stream_get_state", pa.streamGetState) ||
            !library.find("pa_stream_begin_write", pa.streamBeginWrite) ||
            !library.find("pa_stream_write", pa.streamWrite) ||
            !library.find("pa_stream_set_buffer_attr", pa.streamSetBufferAttr) ||
            !library.find("pa_stream_disconnect", pa.streamDisconnect) ||
            !library.find("pa_stream_unref", pa.streamUnref) ||
            !library.find("pa_operation_unref", pa.operationUnref))
            pa.missing = "PulseAudio is too old: it lacks calls the audio device needs";
        return pa;
    }
};

// Turns a period in frames into the byte counts the server takes. For 480 frames, `minreq` is 480
// * 8 = 3840 bytes and `tlength` twice that, 7680. Both open() and ask() build their attributes
// here, so the ratio of two periods to one request holds after a change of period too.
pa_buffer_attr attributesFor(uint32_t periodFrames) {
    pa_buffer_attr attr{};
    // All ones leaves a field to the server; `fragsize` matters only to recording streams.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = 2 * periodFrames * frameBytes;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = periodFrames * frameBytes;
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
}

} // namespace

struct PulseOutputDevice::Stream {
    const Pulse& pa;
    // Held by reference and called from the loop's thread, so the mixer has to outlive this
    // object.
    MainMixer& mixer;
    const double rate;
    const DevicePeriods periods;
    // These three are filled in order by open() and stay null past the point where it failed,
    // which is how the destructor knows what there is to take down.
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // On the main loop's thread, or under its lock.
    pa_time_event* steadyTimer = nullptr;
    // Armed once in open(), so a single limit covers both the connection and the stream.
    pa_time_event* acceptTimer = nullptr;
    bool timedOut = false;
    // The period last requested, not what the server granted; it lets ask() skip a request that
    // would change nothing.
    uint32_t askedFrames = 0;

    Stream(const Pulse& library, MainMixer& m, double r, const DevicePeriods& p)
        : pa(library), mixer(m), rate(r), periods(p) {}

    // Once the loop has stopped, no callback runs: the mixer is no longer called.
    ~Stream() {
        if (!loop)
            return;
        // Joins the loop's thread, so it must run with the loop's lock released and never on that
        // thread. The rest then needs no lock, and goes in reverse order of creation: stream,
        // context, loop.
        pa.mainloopStop(loop);
        if (stream) {
            pa.streamDisconnect(stream);
            pa.streamUnref(stream);
        }
        if (context) {
            pa.contextDisconnect(context);
            pa.contextUnref(context);
        }
        // Frees the two timers with the loop, which is why neither is freed on its own.
        pa.mainloopFree(loop);
    }

    // Copies the text of the context's last error. Callers in open() build their message with it
    // before the lock is released and the context goes.
    std::string failure() const { return pa.strerror(pa.contextErrno(context)); }

    // Under the loop's lock.
    void ask(uint32_t frames) {
        if (frames == askedFrames)
            return;
        askedFrames = frames;
        const pa_buffer_attr attr = attributesFor(frames);
        // Nobody waits for the answer: dropping the reference leaves the request running. Waiting
        // would block the loop's own thread when steady() is the caller.
        if (pa_operation* op = pa.streamSetBufferAttr(stream, &attr, nullptr, nullptr))
            pa.operationUnref(op);
    }

    static void contextState(pa_context*, void* data) {
        auto* self = static_cast<Stream*>(data);
        // Wakes open(), which then reads the state itself. The 0 means the loop's thread does not
        // wait for open() to take note; it carries on at once.
        self->pa.mainloopSignal(self->loop, 0);
    }

    static void streamState(pa_stream*, void* data) {
        auto* self = static_cast<Stream*>(data);
        self->pa.mainloopSignal(self->loop, 0);
    }

    static void giveUp(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<Stream*>(data);
        // Set before the signal and under the loop's lock, so open() finds it when it wakes.
        self->timedOut = true;
        self->pa.mainloopSignal(self->loop, 0);
    }

    // Fires once for each arming by playbackBegan(), then stays quiet until the next start.
    static void steady(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* self = static_cast<Stream*>(data);
        self->ask(self->periods.serverSteady);
    }

    // The render path: nothing here waits but for the server's own buffer.
    static void write(pa_stream*, size_t wanted, void* data) {
        auto* self = static_cast<Stream*>(data);
        // The server may lend less than was asked for, so this goes round until the request is
        // met. With 3840 bytes wanted and 2048 lent, the first pass renders 256 frames and the
        // next asks for the remaining 1792 bytes, 224 frames. A remainder smaller than a frame is
        // left unwritten.
        while (wanted >= frameBytes) {
            void* into = nullptr;
            size_t bytes = wanted;
            // Less than one frame would give a pass of zero frames, and `wanted` would never
            // shrink.
            if (self->pa.streamBeginWrite(self->stream, &into, &bytes) < 0 || !into ||
                bytes < frameBytes)
                return;
            RenderPass pass;
            pass.out = static_cast<float*>(into);
            // The region lent can also be larger than the request; the smaller of the two keeps
            // the render within both, rounded down to whole frames.
            pass.frames = static_cast<uint32_t>(std::min(bytes, wanted) / frameBytes);
            pass.rate = self->rate;
            pass.playNs = monotonicNs();
            self->mixer.render(pass);
            const size_t written = size_t{pass.frames} * frameBytes;
            if (self->pa.streamWrite(self->stream, into, written, nullptr, 0, PA_SEEK_RELATIVE) < 0)
                return;
            wanted -= written;
        }
    }
};

PulseOutputDevice::PulseOutputDevice() = default;

// Defined here, where Stream is complete, as the unique_ptr needs. It takes no lock, so no other
// thread may still be calling the device.
PulseOutputDevice::~PulseOutputDevice() = default;

std::optional<std::string> PulseOutputDevice::open(double rate, const DevicePeriods& periods,
                                                   MainMixer& mixer) {
    std::lock_guard lock(mutex_);
    absent_ = false;
    // An open device stays as it is: a different rate or period takes effect only after close().
    if (stream_)
        return std::nullopt;
    const Pulse& pa = Pulse::library();
    if (!pa.missing.empty()) {
        absent_ = true;
        return pa.missing;
    }
    namespace id = streamIdentity;
    // The callbacks get this object's address, which stays the same when the pointer moves into
    // `stream_`. Every early return below destroys it, and with it whatever was built so far.
    auto s = std::make_unique<Stream>(pa, mixer, rate, periods);
    s->loop = pa.mainloopNew();
    if (!s->loop)
        return std::string("PulseAudio's thread could not start.");
    pa.mainloopSetName(s->loop, "qm.pulse");
    pa_proplist* app = pa.proplistNew();
    pa.proplistSets(app, PA_PROP_APPLICATION_NAME, id::appName);
    pa.proplistSets(app, PA_PROP_APPLICATION_ID, id::appId);
    pa.proplistSets(app, PA_PROP_APPLICATION_ICON_NAME, id::iconName);
    s->context = pa.contextNew(pa.mainloopApi(s->loop), id::appName, app);
    pa.proplistFree(app);
    if (!s->context)
        return std::string("PulseAudio could not start.");
    pa.contextSetStateCallback(s->context, &Stream::contextState, s.get());
    // Taken before the thread starts, so no callback runs until open() waits and thereby releases
    // the lock.
    pa.mainloopLock(s->loop);
    // Unlocks before `s` is destroyed, since its destructor stops the loop and that would deadlock
    // under the lock. Returns after this point on failure have to go through here.
    auto fail = [&](std::string why) {
        pa.mainloopUnlock(s->loop);
        return std::optional<std::string>(std::move(why));
    };
    if (pa.mainloopStart(s->loop) < 0)
        return fail("PulseAudio's thread could not start.");
    // Armed before connecting, as an absolute time on libpulse's clock. The text in `late` spells
    // out the same 3 seconds and has to change with the constant.
    s->acceptTimer =
        pa.rttimeNew(s->context, pa.rtclockNow() + acceptTimeoutUs, &Stream::giveUp, s.get());
    const std::string late = "PulseAudio did not take the stream within 3 seconds.";
    if (pa.contextConnect(s->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        absent_ = true;
        return fail("PulseAudio is not running: " + s->failure());
    }
    // A wake-up can come from either callback or from neither, so each round reads the state
    // afresh. Ready is tested before the timeout: a connection that completes just as the timer
    // fires still counts. A timeout leaves `absent_` false, unlike a refused connection.
    for (;;) {
        pa_context_state_t state = pa.contextGetState(s->context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            absent_ = true;
            return fail("PulseAudio is not running: " + s->failure());
        }
        if (s->timedOut)
            return fail(late);
        pa.mainloopWait(s->loop);
    }

    // Has to match what the mixer writes, interleaved native-endian floats with left first, and
    // `frameBytes`. The server takes whole rates only, so the rate is rounded.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(std::lround(rate)), 2};
    pa_channel_map map{};
    map.channels = 2;
    map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
    pa_proplist* media = pa.proplistNew();
    pa.proplistSets(media, PA_PROP_MEDIA_NAME, id::streamName);
    pa.proplistSets(media, PA_PROP_MEDIA_ROLE, id::pulseRole);
    pa.proplistSets(media, PA_PROP_APPLICATION_ICON_NAME, id::iconName);
    s->stream = pa.streamNew(s->context, id::streamName, &spec, &map, media);
    pa.proplistFree(media);
    if (!s->stream)
        return fail("PulseAudio refused the stream: " + s->failure());
    // Both callbacks are in place before connecting, so no state change or write request is
    // missed. Requests may arrive while open() still waits below, so the mixer has to be ready to
    // render by now.
    pa.streamSetStateCallback(s->stream, &Stream::streamState, s.get());
    pa.streamSetWriteCallback(s->stream, &Stream::write, s.get());
    // Recorded by hand because the connect call carries the attributes itself; a first ask() for
    // the same period then sends nothing.
    s->askedFrames = periods.preferred;
    const pa_buffer_attr attr = attributesFor(periods.preferred);
    if (pa.streamConnectPlayback(s->stream, nullptr, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY), nullptr,
                                 nullptr) < 0)
        return fail("PulseAudio refused the stream: " + s->failure());
    for (;;) {
        pa_stream_state_t state = pa.streamGetState(s->stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
            return fail("PulseAudio stopped the stream: " + s->failure());
        if (s->timedOut)
            return fail(late);
        pa.mainloopWait(s->loop);
    }
    // Disarms the timer, which would otherwise fire during playback if the stream was accepted in
    // time.
    pa.rttimeRestart(s->context, s->acceptTimer, PA_USEC_INVALID);
    // Created disarmed: the stream keeps the preferred period until playbackBegan() starts the
    // countdown.
    s->steadyTimer = pa.rttimeNew(s->context, PA_USEC_INVALID, &Stream::steady, s.get());
    pa.mainloopUnlock(s->loop);
    stream_ = std::move(s);
    return std::nullopt;
}

void PulseOutputDevice::close() {
    std::lock_guard lock(mutex_);
    // Waits for a render in progress to finish; once this returns, the mixer is no longer used.
    // Without a stream it does nothing.
    stream_.reset();
}

void PulseOutputDevice::playbackBegan() {
    std::lock_guard lock(mutex_);
    if (!stream_ || !stream_->steadyTimer)
        return;
    Stream& s = *stream_;
    // Lock order is `mutex_` first, then the loop's lock, as in open(). Holding the loop's lock
    // keeps steady() from running between the request and the new deadline.
    s.pa.mainloopLock(s.loop);
    s.ask(s.periods.preferred);
    // Moves a pending deadline instead of adding a second one: starts at 0 s and 0.6 s give one
    // change to the steady period, at 1.6 s.
    s.pa.rttimeRestart(s.context, s.steadyTimer, s.pa.rtclockNow() + steadyAfterUs);
    s.pa.mainloopUnlock(s.loop);
}

} // namespace qm
