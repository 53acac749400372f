// Wraps sessions and tasks one to one; only receive() is looked into.
#include "ArrivalLog.h"

#include "Audio/MonotonicClock.h"

namespace qm::testing {
namespace {

// Puts a recording layer between a client and a real WebSocket backend. makeSession wraps the
// inner session, which wraps the tasks it hands out, and all of them share the one ArrivalLog by
// reference. A received message goes from the inner task to note() and only then to the client's
// completion. Notes and reads share one list under a mutex, so messages may arrive on one thread
// while a test reads on another.
class LoggedTask final : public WebSocketTask {
public:
    LoggedTask(std::shared_ptr<WebSocketTask> inner, ArrivalLog& log)
        : inner_(std::move(inner)), log_(log) {}
    void resume() override { inner_->resume(); }
    void receive(std::function<void(WebSocketReceive)> completion) override {
        // The log outlives every session; this wrapper may not outlive its receive.
        inner_->receive([log = &log_, completion = std::move(completion)](WebSocketReceive result) {
            if (result.message)
                log->note(*result.message);
            // Moves the result away, so the note above has to come first; a failed receive has no
            // message and passes on unlogged.
            completion(std::move(result));
        });
    }
    void sendText(const std::string& text,
                  std::function<void(std::optional<std::string>)> completion) override {
        inner_->sendText(text, std::move(completion));
    }
    void cancel(int closeCode) override { inner_->cancel(closeCode); }
    void setBatchedReceives(bool batched) override { inner_->setBatchedReceives(batched); }

private:
    std::shared_ptr<WebSocketTask> inner_;
    ArrivalLog& log_;
};

class LoggedSession final : public WebSocketSession {
public:
    LoggedSession(std::shared_ptr<WebSocketSession> inner, ArrivalLog& log)
        : inner_(std::move(inner)), log_(log) {}
    std::shared_ptr<WebSocketTask> webSocketTask(const Url& url) override {
        return std::make_shared<LoggedTask>(inner_->webSocketTask(url), log_);
    }
    void invalidateAndCancel() override { inner_->invalidateAndCancel(); }

private:
    std::shared_ptr<WebSocketSession> inner_;
    ArrivalLog& log_;
};

} // namespace

std::shared_ptr<WebSocketSession>
ArrivalLog::makeSession(std::weak_ptr<WebSocketDelegate> delegate) {
    return std::make_shared<LoggedSession>(inner_.makeSession(std::move(delegate)), *this);
}

void ArrivalLog::note(const WebSocketMessage& message) {
    if (message.kind != WebSocketMessage::Kind::binary)
        return;
    // Taken before the lock, so that waiting for a reader does not make the message look later
    // than it was.
    int64_t now = monotonicNs();
    std::lock_guard lock(mutex_);
    arrivals_.push_back({now, message.data.size(), message.data.substr(0, 8)});
}

size_t ArrivalLog::count() const {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
}

std::vector<Arrival> ArrivalLog::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

} // namespace qm::testing
