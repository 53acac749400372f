#pragma once
// Audio output: the shared audio session, an engine whose main mixer feeds the device,
// player nodes that play scheduled float buffers, formats and PCM buffers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// 32-bit float samples, one plane per channel.
struct AudioFormat {
    double sampleRate = 0;
    uint32_t channels = 0;
    bool operator==(const AudioFormat&) const = default;
};

// Stereo frames in the encoding they arrived in, decoded only as they play: `mix` adds
// `frames` frames read from `bytes`, each sample times `gain`, to the interleaved stereo
// floats at `out`; `decode` writes them there instead, as `mix` would add them to silence.
struct EncodedFrames {
    using Mix = void (*)(const uint8_t* bytes, size_t frames, float gain, float* out);
    std::string bytes;
    size_t frameBytes = 0;
    Mix mix = nullptr;
    Mix decode = nullptr;
};

// Either float planes, one per channel, or stereo frames kept in their own encoding.
class PcmBuffer {
public:
    PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
        : format_(format), capacity_(frameCapacity),
          planes_(format.channels, std::vector<float>(frameCapacity)) {}
    // Holds `frames` frames of `encoded`, which has at least that many.
    PcmBuffer(const AudioFormat& format, uint32_t frames, EncodedFrames encoded)
        : format_(format), capacity_(frames), length_(frames), encoded_(std::move(encoded)) {}
    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return capacity_; }
    uint32_t frameLength() const { return length_; }
    void setFrameLength(uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }
    // Float planes only.
    float* floatChannelData(uint32_t channel) { return planes_[channel].data(); }
    const float* floatChannelData(uint32_t channel) const { return planes_[channel].data(); }
    // Null for float planes.
    const EncodedFrames* encoded() const { return encoded_.mix ? &encoded_ : nullptr; }
    // One sample as it plays at full gain, in either layout.
    float sample(uint32_t channel, uint32_t frame) const {
        if (!encoded_.mix)
            return planes_[channel][frame];
        float both[2];
        encoded_.decode(reinterpret_cast<const uint8_t*>(encoded_.bytes.data()) +
                         frame * encoded_.frameBytes,
                     1, 1.0f, both);
        return both[channel];
    }

private:
    AudioFormat format_;
    uint32_t capacity_;
    uint32_t length_ = 0;
    std::vector<std::vector<float>> planes_;
    EncodedFrames encoded_;
};

class AudioPlayerNode {
public:
    virtual ~AudioPlayerNode() = default;
    // Buffers play one after another in the order scheduled. The completion, if any, runs
    // once, never on the device thread, after the buffer was played out or thrown away by stop().
    virtual void scheduleBuffer(std::shared_ptr<PcmBuffer> buffer,
                                std::function<void()> completion) = 0;
    virtual void play() = 0;
    // Stops playback and throws away every scheduled buffer.
    virtual void stop() = 0;
    // Any thread: the frames of the buffers scheduled since the last stop() that have been
    // played out to their end (counted when a buffer's last frame has played).
    virtual uint64_t playedFrames() const = 0;
    virtual void setVolume(float volume) = 0;
    virtual float volume() const = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    virtual void attach(std::shared_ptr<AudioPlayerNode> node) = 0;
    virtual void detach(const std::shared_ptr<AudioPlayerNode>& node) = 0;
    virtual bool isAttached(const std::shared_ptr<AudioPlayerNode>& node) const = 0;
    virtual void disconnectNodeOutput(const std::shared_ptr<AudioPlayerNode>& node) = 0;
    // Connects an attached node to the main mixer with `format`.
    virtual void connectToMainMixer(const std::shared_ptr<AudioPlayerNode>& node,
                                    const AudioFormat& format) = 0;
    // Nothing on success, else the failure's description.
    virtual std::optional<std::string> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

class AudioSession {
public:
    virtual ~AudioSession() = default;
    // Each returns false when the platform refused; callers may ignore it.
    virtual bool setCategoryPlayback() = 0;
    virtual bool setPreferredIOBufferDuration(double seconds) = 0;
    virtual bool setActive(bool active, bool notifyOthersOnDeactivation) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    virtual AudioSession& session() = 0;
    virtual std::shared_ptr<AudioEngine> makeEngine() = 0;
    virtual std::shared_ptr<AudioPlayerNode> makePlayerNode() = 0;
    // Nothing when the format cannot be represented (a rate of zero or below, say).
    virtual std::optional<AudioFormat> makeFormat(double sampleRate, uint32_t channels) = 0;
    // Nothing when the buffer cannot be made.
    virtual std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format,
                                                  uint32_t frameCapacity) = 0;
    // A stereo buffer of `frames` frames left in their own encoding; nothing when it cannot
    // be made.
    virtual std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, uint32_t frames,
                                                  EncodedFrames encoded) = 0;
};

} // namespace qm
