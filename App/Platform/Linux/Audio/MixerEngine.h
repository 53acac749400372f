#pragma once
// The audio engine: player nodes attached to it and connected, each with one format, to its
// main mixer, which an output device renders while the engine runs.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Audio.h"
#include "MainMixer.h"
#include "OutputDevice.h"
#include "PlayerNode.h"

namespace qm {

class MixerEngine final : public AudioEngine {
public:
    // `ioBufferDuration` gives the session's preferred I/O buffer duration, in seconds.
    MixerEngine(std::shared_ptr<OutputDevice> device, std::function<double()> ioBufferDuration);
    ~MixerEngine() override;

    // Only our own PlayerNode can be attached; any other node is ignored.
    void attach(std::shared_ptr<AudioPlayerNode> node) override;
    void detach(const std::shared_ptr<AudioPlayerNode>& node) override;
    bool isAttached(const std::shared_ptr<AudioPlayerNode>& node) const override;
    void disconnectNodeOutput(const std::shared_ptr<AudioPlayerNode>& node) override;
    // A node that is not attached is left alone. While running, a node whose rate differs
    // from the device's stays silent until the next start().
    void connectToMainMixer(const std::shared_ptr<AudioPlayerNode>& node,
                            const AudioFormat& format) override;
    // Opens the device at the connected nodes' rate (48000 Hz with none); fails when they
    // differ, or with the device's description of why it could not open.
    std::optional<std::string> start() override;
    void stop() override;
    bool isRunning() const override { return running_.load(); }

    // The device's periods for a preferred I/O buffer duration of `seconds`: the power of two
    // nearest `rate * seconds`, a steady one of 40 to 50 ms, and one for sound servers of 20 to
    // 50 ms.
    static DevicePeriods periods(double rate, double seconds);

private:
    struct Input {
        std::shared_ptr<PlayerNode> node;
        std::optional<AudioFormat> format;
        bool mixed = false;
    };

    Input* find(const AudioPlayerNode* node);
    void mix(Input& input);
    void unmix(Input& input);

    std::shared_ptr<OutputDevice> device_;
    std::function<double()> ioBufferDuration_;
    mutable std::mutex mutex_;
    std::vector<Input> inputs_;
    MainMixer mixer_;
    double rate_ = 0;
    std::atomic<bool> running_{false};
};

} // namespace qm
