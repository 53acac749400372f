#pragma once
// The audio monitor: a WebSocket client for the server's monitor stream and a player that
// starts once 100 ms of its PCM is queued and drops chunks beyond 300 ms of backlog. Events
// go to `onEvent` from the main thread, the socket thread and the audio queue alike; the
// receiver brings them home.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Audio.h"
#include "Platform.h"
#include "Queue.h"
#include "Url.h"
#include "WebSocket.h"

namespace qm {

class PCMAudio : public WebSocketDelegate, public std::enable_shared_from_this<PCMAudio> {
public:
    // A JSON object whose "event" names it.
    using Event = nlohmann::json;

    // `platform` must outlive the object.
    static std::shared_ptr<PCMAudio> make(Platform& platform);

    // Set once, on the main thread, before the first start().
    std::function<void(const Event&)> onEvent;

    // Main thread only.
    void start(const Url& url);
    void stop();
    void send(const std::string& text);
    // Stores the gain (already limited to 0..1 by the caller) and applies it to the node.
    void setVolume(float volume);

    // Any thread.
    float volume() const { return volume_.load(); }
    int64_t queuedMs() const;
    int64_t queuedFrames() const { return queuedFrames_.load(); }
    bool started() const { return started_.load(); }
    int64_t bits() const { return bits_.load(); }
    int64_t generation() const { return generation_.load(); }

    void webSocketDidOpen(WebSocketTask& task, const std::string& protocol) override;
    void webSocketDidClose(WebSocketTask& task, int code, const std::string& reason) override;

private:
    explicit PCMAudio(Platform& platform);

    void emit(const Event& event) const;
    void tick();
    // Socket thread.
    void receive(const std::shared_ptr<WebSocketTask>& task, int64_t stream);
    void received(const std::weak_ptr<WebSocketTask>& task, int64_t stream,
                  WebSocketReceive result);
    void header(const std::string& text, int64_t stream);
    // Audio queue.
    void prepare();
    void configure(double rate, int64_t stream);
    // `bits`: the width announced by the header the chunk followed.
    void play(const std::string& bytes, int64_t bits);
    void reset();
    void completed(uint64_t epoch, uint32_t frames);
    void throwAwayQueued();

    Platform& platform_;
    std::shared_ptr<AudioEngine> engine_;
    std::shared_ptr<AudioPlayerNode> node_;
    std::optional<AudioFormat> format_; // audio queue only
    std::atomic<int64_t> bits_{16};
    std::shared_ptr<WebSocketTask> socket_;     // main thread only
    std::shared_ptr<WebSocketSession> session_; // main thread only
    std::shared_ptr<SerialQueue> queue_;
    std::atomic<int64_t> queuedFrames_{0};
    std::atomic<bool> started_{false};
    std::atomic<float> volume_{1.0f};
    std::shared_ptr<Timer> statusTimer_; // main thread only
    std::atomic<int64_t> generation_{0};
    // The rate of `format_`, or 0 without one: what queuedMs() divides by off the audio queue.
    std::atomic<double> rate_{0};
    // Bumped on the audio queue whenever the node throws its buffers away.
    uint64_t epoch_ = 0;
};

} // namespace qm
