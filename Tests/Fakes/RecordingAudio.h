#pragma once
// An audio system that records what is asked of it: session calls, the engine's graph and
// state, the buffers scheduled on each player node. Nothing plays until the test turns the
// render clock with RecordingNode::render(); single-threaded, like the queues that drive it.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Audio.h"

namespace qm::fakes {

// One call made of the audio system, with the fake queue that made it.
struct AudioCall {
    std::string call;
    std::string queue;
};

class AudioLog {
public:
    void add(std::string call);
    std::vector<std::string> calls() const;
    // Calls made since the last take(), which then forgets them.
    std::vector<std::string> take();
    const std::vector<AudioCall>& entries() const { return entries_; }

private:
    std::vector<AudioCall> entries_;
    size_t taken_ = 0;
};

class RecordingSession : public AudioSession {
public:
    explicit RecordingSession(AudioLog& log) : log_(log) {}
    bool setCategoryPlayback() override;
    bool setPreferredIOBufferDuration(double seconds) override;
    bool setActive(bool active, bool notifyOthersOnDeactivation) override;

    // Every call answers this.
    bool succeeds = true;

private:
    AudioLog& log_;
};

class RecordingNode : public AudioPlayerNode {
public:
    explicit RecordingNode(AudioLog& log) : log_(log) {}

    void scheduleBuffer(std::shared_ptr<PcmBuffer> buffer,
                        std::function<void()> completion) override;
    void play() override;
    void stop() override;
    void setVolume(float volume) override;
    float volume() const override { return volume_; }
    uint64_t playedFrames() const override { return playedFrames_; }

    // Plays up to `frames` frames of the scheduled buffers, in order, while the node plays;
    // each buffer played to its end is completed. Returns the frames played.
    uint64_t render(uint64_t frames);
    // Frames scheduled and not yet played or thrown away.
    uint64_t scheduledFrames() const;

    bool playing = false;
    // Every buffer ever scheduled, in order.
    std::vector<std::shared_ptr<PcmBuffer>> scheduled;
    // Buffers played to their end.
    std::vector<std::shared_ptr<PcmBuffer>> playedOut;

private:
    struct Entry {
        std::shared_ptr<PcmBuffer> buffer;
        std::function<void()> completion;
        uint32_t played = 0;
    };
    AudioLog& log_;
    std::deque<Entry> queue_;
    float volume_ = 1.0f;
    uint64_t playedFrames_ = 0;
};

class RecordingEngine : public AudioEngine {
public:
    explicit RecordingEngine(AudioLog& log) : log_(log) {}

    void attach(std::shared_ptr<AudioPlayerNode> node) override;
    void detach(const std::shared_ptr<AudioPlayerNode>& node) override;
    bool isAttached(const std::shared_ptr<AudioPlayerNode>& node) const override;
    void disconnectNodeOutput(const std::shared_ptr<AudioPlayerNode>& node) override;
    // Connecting a node that is not attached is a fault of the caller; the fake records it.
    void connectToMainMixer(const std::shared_ptr<AudioPlayerNode>& node,
                            const AudioFormat& format) override;
    std::optional<std::string> start() override;
    void stop() override;
    bool isRunning() const override { return running; }

    // What start() fails with, if anything.
    std::optional<std::string> startFailure;
    bool running = false;
    std::optional<AudioFormat> connected;
    std::vector<std::string> faults;

private:
    AudioLog& log_;
    std::vector<std::shared_ptr<AudioPlayerNode>> attached_;
};

class RecordingAudio : public AudioSystem {
public:
    RecordingAudio() : session_(log) {}

    AudioSession& session() override { return session_; }
    std::shared_ptr<AudioEngine> makeEngine() override;
    std::shared_ptr<AudioPlayerNode> makePlayerNode() override;
    // Refuses a rate that is not above zero, and every rate while `refuseFormats` is set.
    std::optional<AudioFormat> makeFormat(double sampleRate, uint32_t channels) override;
    std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format,
                                          uint32_t frameCapacity) override;
    std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, uint32_t frames,
                                          EncodedFrames encoded) override;

    RecordingSession& recordingSession() { return session_; }
    RecordingEngine& engine() { return *engines.back(); }
    RecordingNode& node() { return *nodes.back(); }

    AudioLog log;
    bool refuseFormats = false;
    bool refuseBuffers = false;
    std::vector<double> requestedRates;
    std::vector<std::shared_ptr<RecordingEngine>> engines;
    std::vector<std::shared_ptr<RecordingNode>> nodes;

private:
    RecordingSession session_;
};

} // namespace qm::fakes
