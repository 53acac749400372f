#pragma once
// WebSocket sessions the test drives: it opens and closes the connection, delivers messages
// and receive failures, and reads back what was sent and how the socket was cancelled. All
// callbacks run on the socket thread, a queue the test hands in and runs.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Queue.h"
#include "WebSocket.h"

namespace qm::fakes {

class ScriptedSession;

class ScriptedTask : public WebSocketTask, public std::enable_shared_from_this<ScriptedTask> {
public:
    ScriptedTask(ScriptedSession& session, Url url) : url(std::move(url)), session_(session) {}

    void resume() override { resumed = true; }
    void receive(std::function<void(WebSocketReceive)> completion) override;
    void sendText(const std::string& text,
                  std::function<void(std::optional<std::string> error)> completion) override;
    void cancel(int closeCode) override;
    void setBatchedReceives(bool on) override { batched = on; }

    // Queued in arrival order; each meets one receive and completes it on the socket thread.
    void deliverText(const std::string& text);
    void deliverBinary(const std::string& bytes);
    void failReceive(const std::string& error);

    // Receives armed and not yet completed (handed to the socket thread counts as armed).
    int outstandingReceives() const { return outstanding_; }

    const Url url;
    bool resumed = false;
    std::vector<std::string> sent;
    std::vector<int> cancelCodes;
    bool batched = false;
    // What the next sends complete with.
    std::optional<std::string> sendError;

private:
    void push(WebSocketReceive result);
    void pump();

    ScriptedSession& session_;
    std::deque<WebSocketReceive> inbox_;
    std::function<void(WebSocketReceive)> pending_;
    int outstanding_ = 0;
};

class ScriptedSession : public WebSocketSession {
public:
    ScriptedSession(SerialQueue& socketThread, std::weak_ptr<WebSocketDelegate> delegate)
        : socketThread_(socketThread), delegate_(std::move(delegate)) {}

    std::shared_ptr<WebSocketTask> webSocketTask(const Url& url) override;
    // Nothing is handed to the socket thread after this; what it already holds still runs,
    // as a callback racing with the invalidation would.
    void invalidateAndCancel() override;

    void open(ScriptedTask& task, const std::string& protocol = "");
    void close(ScriptedTask& task, int code = 1000, const std::string& reason = "");

    // Runs `block` on the socket thread unless the session was invalidated.
    void post(Block block);

    bool invalidated() const { return invalidated_; }
    std::vector<std::shared_ptr<ScriptedTask>> tasks;

private:
    SerialQueue& socketThread_;
    std::weak_ptr<WebSocketDelegate> delegate_;
    bool invalidated_ = false;
};

class ScriptedWebSocket : public WebSocketFactory {
public:
    explicit ScriptedWebSocket(SerialQueue& socketThread) : socketThread_(socketThread) {}

    std::shared_ptr<WebSocketSession>
    makeSession(std::weak_ptr<WebSocketDelegate> delegate) override;

    std::vector<std::shared_ptr<ScriptedSession>> sessions;
    // The first task of the latest session.
    ScriptedTask& task() { return *sessions.back()->tasks.front(); }

private:
    SerialQueue& socketThread_;
};

} // namespace qm::fakes
