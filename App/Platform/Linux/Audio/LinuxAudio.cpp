// The Linux audio system: a session that only remembers the preferred I/O buffer duration
// (there is no system-wide audio session to negotiate with), engines on the SDL2 device or
// the capture sink, float formats of one or two channels, and bounded buffers.
#include "LinuxAudio.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "Audio/CaptureSink.h"
#include "Audio/MixerEngine.h"
#include "Audio/PlayerNode.h"
#include "Audio/SdlOutputDevice.h"
#ifdef QM_HAVE_PIPEWIRE
#include "Audio/PipeWireOutputDevice.h"
#endif
#ifdef QM_HAVE_PULSE
#include "Audio/PulseOutputDevice.h"
#endif

namespace qm {
namespace {

// Below 8 kHz a device period lasts seconds; nothing streams at such rates.
constexpr double minSampleRate = 8000;
constexpr double maxSampleRate = 384000;
// About 22 s at 48 kHz: far beyond any chunk of the monitor stream.
constexpr uint32_t maxBufferFrames = 1u << 20;

class LinuxAudioSession final : public AudioSession {
public:
    bool setCategoryPlayback() override { return true; }
    bool setPreferredIOBufferDuration(double seconds) override {
        if (!(seconds > 0 && seconds <= 1))
            return false;
        ioBufferDuration_.store(seconds);
        return true;
    }
    bool setActive(bool, bool) override { return true; }

    double ioBufferDuration() const { return ioBufferDuration_.load(); }

private:
    std::atomic<double> ioBufferDuration_{0.005};
};

// The system's output: a stream of the sound server's own library where PipeWire or
// PulseAudio runs, since SDL keeps its period for as long as the device is open (so a start
// waits behind a steady period) and SDL 2.26's drivers add a buffer and a thread of their own
// to each period; SDL's device (ALSA, ...) everywhere else, and whenever SDL_AUDIODRIVER names
// a driver.
class SystemOutputDevice final : public OutputDevice {
public:
    std::optional<std::string> open(double rate, const DevicePeriods& periods,
                                    MainMixer& mixer) override {
        if (!std::getenv("SDL_AUDIODRIVER")) {
#ifdef QM_HAVE_PIPEWIRE
            if (auto error = pipeWire_.open(rate, periods, mixer); !error || !pipeWire_.absent())
                return error;
#endif
#ifdef QM_HAVE_PULSE
            if (auto error = pulse_.open(rate, periods, mixer); !error || !pulse_.absent())
                return error;
#endif
        }
        return sdl_.open(rate, periods, mixer);
    }
    void close() override {
#ifdef QM_HAVE_PIPEWIRE
        pipeWire_.close();
#endif
#ifdef QM_HAVE_PULSE
        pulse_.close();
#endif
        sdl_.close();
    }
    void playbackBegan() override {
#ifdef QM_HAVE_PIPEWIRE
        pipeWire_.playbackBegan();
#endif
#ifdef QM_HAVE_PULSE
        pulse_.playbackBegan();
#endif
    }

private:
#ifdef QM_HAVE_PIPEWIRE
    PipeWireOutputDevice pipeWire_;
#endif
#ifdef QM_HAVE_PULSE
    PulseOutputDevice pulse_;
#endif
    SdlOutputDevice sdl_;
};

bool usable(double sampleRate, uint32_t channels) {
    return sampleRate >= minSampleRate && sampleRate <= maxSampleRate && channels >= 1 &&
           channels <= 2;
}

class LinuxAudioSystem final : public AudioSystem {
public:
    explicit LinuxAudioSystem(AudioOutput output)
        : output_(std::move(output)), session_(std::make_shared<LinuxAudioSession>()) {}

    AudioSession& session() override { return *session_; }

    std::shared_ptr<AudioEngine> makeEngine() override {
        std::shared_ptr<OutputDevice> device = output_.capture;
        if (!device)
            device = std::make_shared<SystemOutputDevice>();
        return std::make_shared<MixerEngine>(
            std::move(device), [session = session_] { return session->ioBufferDuration(); });
    }

    std::shared_ptr<AudioPlayerNode> makePlayerNode() override {
        return std::make_shared<PlayerNode>();
    }

    std::optional<AudioFormat> makeFormat(double sampleRate, uint32_t channels) override {
        if (!usable(sampleRate, channels))
            return std::nullopt;
        return AudioFormat{sampleRate, channels};
    }

    std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format,
                                          uint32_t frameCapacity) override {
        if (!usable(format.sampleRate, format.channels) || frameCapacity == 0 ||
            frameCapacity > maxBufferFrames)
            return nullptr;
        try {
            return std::make_shared<PcmBuffer>(format, frameCapacity);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, uint32_t frames,
                                          EncodedFrames encoded) override {
        if (!usable(format.sampleRate, format.channels) || format.channels != 2 || frames == 0 ||
            frames > maxBufferFrames || !encoded.mix || !encoded.decode ||
            encoded.bytes.size() / std::max<size_t>(encoded.frameBytes, 1) < frames)
            return nullptr;
        try {
            return std::make_shared<PcmBuffer>(format, frames, std::move(encoded));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

private:
    AudioOutput output_;
    std::shared_ptr<LinuxAudioSession> session_;
};

} // namespace

std::unique_ptr<AudioSystem> makeLinuxAudioSystem(AudioOutput output) {
    return std::make_unique<LinuxAudioSystem>(std::move(output));
}

} // namespace qm
