// The Linux audio system: a session that only remembers the preferred I/O buffer duration
// (there is no system-wide audio session to negotiate with), engines on the SDL2 device or
// the capture sink, float formats of one or two channels, and bounded buffers.
#include "SdlAudio.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "Audio/CaptureSink.h"
#include "Audio/MixerEngine.h"
#include "Audio/PlayerNode.h"
#include "Audio/SdlOutputDevice.h"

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

bool usable(double sampleRate, uint32_t channels) {
    return sampleRate >= minSampleRate && sampleRate <= maxSampleRate && channels >= 1 &&
           channels <= 2;
}

class SdlAudioSystem final : public AudioSystem {
public:
    explicit SdlAudioSystem(AudioOutput output)
        : output_(std::move(output)), session_(std::make_shared<LinuxAudioSession>()) {}

    AudioSession& session() override { return *session_; }

    std::shared_ptr<AudioEngine> makeEngine() override {
        std::shared_ptr<OutputDevice> device = output_.capture;
        if (!device)
            device = std::make_shared<SdlOutputDevice>();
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

std::unique_ptr<AudioSystem> makeSdlAudioSystem(AudioOutput output) {
    return std::make_unique<SdlAudioSystem>(std::move(output));
}

} // namespace qm
