#include "FakePlatform.h"

#include "Audio.h"

namespace qm::fakes {
namespace {

class SilentSession : public AudioSession {
public:
    bool setCategoryPlayback() override { return true; }
    bool setPreferredIOBufferDuration(double) override { return true; }
    bool setActive(bool, bool) override { return true; }
};

class SilentNode : public AudioPlayerNode {
public:
    // Nothing is played: each buffer counts as played out at once.
    void scheduleBuffer(std::shared_ptr<PcmBuffer>, std::function<void()> completion) override {
        completion();
    }
    void play() override {}
    void stop() override {}
    void setVolume(float volume) override { volume_ = volume; }
    float volume() const override { return volume_; }

private:
    float volume_ = 1;
};

class SilentEngine : public AudioEngine {
public:
    void attach(std::shared_ptr<AudioPlayerNode> node) override { node_ = std::move(node); }
    void detach(const std::shared_ptr<AudioPlayerNode>&) override { node_.reset(); }
    bool isAttached(const std::shared_ptr<AudioPlayerNode>& node) const override {
        return node && node == node_;
    }
    void disconnectNodeOutput(const std::shared_ptr<AudioPlayerNode>&) override {}
    void connectToMainMixer(const std::shared_ptr<AudioPlayerNode>&, const AudioFormat&) override {}
    std::optional<std::string> start() override { return "no audio output in this fake"; }
    void stop() override {}
    bool isRunning() const override { return false; }

private:
    std::shared_ptr<AudioPlayerNode> node_;
};

class SilentAudio : public AudioSystem {
public:
    AudioSession& session() override { return session_; }
    std::shared_ptr<AudioEngine> makeEngine() override { return std::make_shared<SilentEngine>(); }
    std::shared_ptr<AudioPlayerNode> makePlayerNode() override {
        return std::make_shared<SilentNode>();
    }
    std::optional<AudioFormat> makeFormat(double sampleRate, uint32_t channels) override {
        if (sampleRate <= 0 || channels == 0)
            return std::nullopt;
        return AudioFormat{sampleRate, channels};
    }
    std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, uint32_t frames) override {
        return std::make_shared<PcmBuffer>(format, frames);
    }

private:
    SilentSession session_;
};

} // namespace

FakePlatform::FakePlatform()
    : webSockets(queues.queue("socket")),
      audio(std::make_unique<SilentAudio>()), platform{main,     queues,     settings, device,
                                                       bundle,   files,      log,      http,
                                                       browsers, webSockets, *audio} {}

FakePlatform::~FakePlatform() = default;

Platform FakePlatform::with(WebSocketFactory& otherWebSockets, AudioSystem& otherAudio) {
    return Platform{main, queues, settings, device,          bundle,    files,
                    log,  http,   browsers, otherWebSockets, otherAudio};
}

} // namespace qm::fakes
