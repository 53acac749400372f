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
    int64_t queuedFrames() const;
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
    // Runs `job` on the audio queue, counted in queueJobs_ until it has run.
    void onAudioQueue(std::function<void()> job);
    // Socket thread while no job of its stream waits on the audio queue, else the audio queue.
    // `bits`: the width announced by the header the chunk followed.
    void play(std::string&& bytes, int64_t bits, int64_t stream);
    // Audio queue.
    void prepare();
    void configure(double rate, int64_t stream);
    void reset();
    void throwAwayQueued();

    Platform& platform_;
    std::shared_ptr<AudioEngine> engine_;
    std::shared_ptr<AudioPlayerNode> node_;
    // Written on the audio queue; read by play() on the socket thread only after it has seen
    // playableStream_ name its stream (see play()).
    std::optional<AudioFormat> format_;
    std::atomic<int64_t> bits_{16};
    std::shared_ptr<WebSocketTask> socket_;     // main thread only
    std::shared_ptr<WebSocketSession> session_; // main thread only
    std::shared_ptr<SerialQueue> queue_;
    // Frames handed to the node since its last reset; the node counts those it played out.
    std::atomic<int64_t> scheduledFrames_{0};
    std::atomic<bool> started_{false};
    std::atomic<float> volume_{1.0f};
    std::shared_ptr<Timer> statusTimer_; // main thread only
    std::atomic<int64_t> generation_{0};
    // The rate of `format_`, or 0 without one: what queuedMs() divides by off the audio queue.
    std::atomic<double> rate_{0};
    // Jobs that the socket thread (its only incrementer) queued on the audio queue and that
    // have not finished (decremented with release as each ends); while any waits, chunks queue
    // behind them, so that chunks and headers keep their order.
    std::atomic<int> queueJobs_{0};
    // The stream whose header made `format_` (0 after a reset): stored with release by the
    // audio queue, loaded with acquire by play() before it touches `format_` or the node.
    std::atomic<int64_t> playableStream_{0};
};

} // namespace qm
