// PipeWire: a capture stream on the sink's monitor, with its process on the data thread. The
// monitor brings a cycle's frames one cycle after the sink took them from the graph, which is
// when a sound card behind PipeWire would begin to play them (PipeWire keeps about one cycle
// queued on the card), so a buffer's first frame counts from the time of the cycle that brought
// it: that time holds still when the graph's cycle changes length, where the moment the sink
// took a frame jumps by the change. PulseAudio: a record stream on the sink's monitor source;
// what a read brings ends with what the sink rendered last, so it is dated back from the
// moment of the read (late by however long the read took to come, an upper bound).
#include "SinkRecorder.h"

#include <pipewire/pipewire.h>
#include <pulse/pulseaudio.h>
#include <spa/param/audio/format-utils.h>

#include <cmath>

#include "Audio/MonotonicClock.h"

namespace qm::bench {
namespace {

constexpr double rate = 48000;
constexpr float loud = 0.03f;
constexpr int64_t quietBeforeOnset = 24000; // frames

class PipeWireRecorder final : public SinkRecorder {
public:
    bool start(std::string& why) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("bench.recorder", nullptr);
        if (!loop_ || pw_thread_loop_start(loop_) != 0) {
            why = "no thread for the recording";
            return false;
        }
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<PipeWireRecorder*>(data)->process(); };
            return e;
        }();
        pw_thread_loop_lock(loop_);
        // Asks for the longest cycle, so that the recording never shortens the graph's.
        stream_ = pw_stream_new_simple(
            pw_thread_loop_get_loop(loop_), "bench recorder",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                              PW_KEY_TARGET_OBJECT, testing::SoundServer::sinkName,
                              PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_NODE_LATENCY, "8192/48000",
                              PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr),
            &events, this);
        uint8_t bytes[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, bytes, sizeof bytes);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = static_cast<uint32_t>(rate);
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        int connected =
            stream_ ? pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                     PW_STREAM_FLAG_MAP_BUFFERS |
                                                                     PW_STREAM_FLAG_RT_PROCESS),
                                        params, 1)
                    : -1;
        pw_thread_loop_unlock(loop_);
        if (connected < 0) {
            why = "PipeWire refused the recording";
            return false;
        }
        return true;
    }

    ~PipeWireRecorder() override {
        if (loop_)
            pw_thread_loop_stop(loop_);
        if (stream_)
            pw_stream_destroy(stream_);
        if (loop_)
            pw_thread_loop_destroy(loop_);
    }

private:
    void process() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (!buffer)
            return;
        pw_time time{};
        pw_stream_get_time_n(stream_, &time, sizeof time);
        const spa_data& plane = buffer->buffer->datas[0];
        if (plane.data && plane.chunk) {
            size_t frames = plane.chunk->size / (2 * sizeof(float));
            auto* samples = reinterpret_cast<const float*>(static_cast<const uint8_t*>(plane.data) +
                                                           plane.chunk->offset);
            scan(samples, frames, time.now, rate);
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
};

class PulseRecorder final : public SinkRecorder {
public:
    bool start(std::string& why) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) {
            why = "no thread for the recording";
            return false;
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bench recorder");
        pa_context_set_state_callback(
            context_,
            [](pa_context*, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        bool ready = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
        while (ready) {
            pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                ready = false;
            else
                pa_threaded_mainloop_wait(loop_);
        }
        if (ready) {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), 2};
            stream_ = pa_stream_new(context_, "bench recorder", &spec, nullptr);
            pa_stream_set_read_callback(
                stream_,
                [](pa_stream*, size_t, void* self) { static_cast<PulseRecorder*>(self)->read(); },
                this);
            // Fragments of about a steady period, so that each read is dated soon after the
            // sink rendered it without making the sink render in tiny blocks.
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.fragsize = 1024 * 2 * sizeof(float);
            const std::string monitor = std::string(testing::SoundServer::sinkName) + ".monitor";
            ready = pa_stream_connect_record(
                        stream_, monitor.c_str(), &attr,
                        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                       PA_STREAM_INTERPOLATE_TIMING |
                                                       PA_STREAM_AUTO_TIMING_UPDATE)) >= 0;
        }
        pa_threaded_mainloop_unlock(loop_);
        if (!ready)
            why = "PulseAudio refused the recording";
        return ready;
    }

    ~PulseRecorder() override {
        if (!loop_)
            return;
        pa_threaded_mainloop_stop(loop_);
        if (stream_)
            pa_stream_unref(stream_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

private:
    void read() {
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_peek(stream_, &data, &bytes) == 0 && bytes > 0) {
            const size_t frames = bytes / (2 * sizeof(float));
            // What was read ends with what the sink rendered last, just now.
            const int64_t firstNs = monotonicNs() - static_cast<int64_t>(frames * 1e9 / rate);
            if (data)
                scan(static_cast<const float*>(data), frames, firstNs, rate);
            pa_stream_drop(stream_);
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

} // namespace

std::unique_ptr<SinkRecorder> SinkRecorder::start(testing::SoundServer::Kind kind,
                                                  std::string& why) {
    if (kind == testing::SoundServer::Kind::pipeWire) {
        auto recorder = std::make_unique<PipeWireRecorder>();
        return recorder->start(why) ? std::move(recorder) : nullptr;
    }
    auto recorder = std::make_unique<PulseRecorder>();
    return recorder->start(why) ? std::move(recorder) : nullptr;
}

std::vector<int64_t> SinkRecorder::onsets() const {
    std::lock_guard lock(mutex_);
    return onsets_;
}

void SinkRecorder::scan(const float* samples, size_t frames, int64_t firstNs, double r) {
    for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(samples[2 * i]) < loud) {
            ++quietFrames_;
            continue;
        }
        if (quietFrames_ >= quietBeforeOnset) {
            std::lock_guard lock(mutex_);
            onsets_.push_back(firstNs + static_cast<int64_t>(i * 1e9 / r));
        }
        quietFrames_ = 0;
    }
}

} // namespace qm::bench
