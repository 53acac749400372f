/*
 * Matches results the test delivers with receives the code under test arms, and completes them
 * through the socket thread's queue. Either side may come first: receive() and push() both end in
 * pump(), which pairs one stored completion with the oldest result. Sends, opens and closes go
 * through the same post(), so callbacks keep the order in which they were posted.
 */
#include "ScriptedWebSocket.h"

namespace qm::fakes {

void ScriptedTask::receive(std::function<void(WebSocketReceive)> completion) {
    ++outstanding_;
    pending_ = std::move(completion);
    pump();
}

void ScriptedTask::sendText(const std::string& text,
                            std::function<void(std::optional<std::string> error)> completion) {
    sent.push_back(text);
    // The error is copied now, so changing sendError later does not affect a send already posted.
    session_.post([completion = std::move(completion), error = sendError] { completion(error); });
}

void ScriptedTask::cancel(int closeCode) {
    cancelCodes.push_back(closeCode);
    // Joins the inbox like any other failure: results delivered earlier are received first, and an
    // armed receive completes with "cancelled".
    push({std::nullopt, "cancelled"});
}

void ScriptedTask::deliverText(const std::string& text) {
    push({WebSocketMessage{WebSocketMessage::Kind::text, text}, ""});
}

void ScriptedTask::deliverBinary(const std::string& bytes) {
    push({WebSocketMessage{WebSocketMessage::Kind::binary, bytes}, ""});
}

void ScriptedTask::failReceive(const std::string& error) {
    push({std::nullopt, error});
}

void ScriptedTask::push(WebSocketReceive result) {
    inbox_.push_back(std::move(result));
    pump();
}

void ScriptedTask::pump() {
    if (!pending_ || inbox_.empty() || session_.invalidated())
        return;
    auto completion = std::move(pending_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly for the
    // test at the top of pump() to hold.
    pending_ = nullptr;
    auto result = std::move(inbox_.front());
    inbox_.pop_front();
    // The queued block does not keep the task alive; the completion still runs if the task has
    // gone.
    std::weak_ptr<ScriptedTask> weak = weak_from_this();
    session_.post([weak, completion = std::move(completion), result = std::move(result)] {
        // Counted down before the completion runs, so one that arms the next receive takes the
        // count from 1 to 0 and back to 1, not to 2.
        if (auto self = weak.lock())
            --self->outstanding_;
        completion(result);
    });
}

std::shared_ptr<WebSocketTask> ScriptedSession::webSocketTask(const Url& url) {
    tasks.push_back(std::make_shared<ScriptedTask>(*this, url));
    return tasks.back();
}

void ScriptedSession::invalidateAndCancel() {
    invalidated_ = true;
}

void ScriptedSession::open(ScriptedTask& task, const std::string& protocol) {
    // The block owns the task but holds the delegate weakly, so a delegate destroyed before the
    // block runs is skipped.
    post([delegate = delegate_, task = task.shared_from_this(), protocol] {
        if (auto target = delegate.lock())
            target->webSocketDidOpen(*task, protocol);
    });
}

void ScriptedSession::close(ScriptedTask& task, int code, const std::string& reason) {
    post([delegate = delegate_, task = task.shared_from_this(), code, reason] {
        if (auto target = delegate.lock())
            target->webSocketDidClose(*task, code, reason);
    });
}

void ScriptedSession::post(Block block) {
    if (!invalidated_)
        socketThread_.async(std::move(block));
}

std::shared_ptr<WebSocketSession>
ScriptedWebSocket::makeSession(std::weak_ptr<WebSocketDelegate> delegate) {
    sessions.push_back(std::make_shared<ScriptedSession>(socketThread_, std::move(delegate)));
    return sessions.back();
}

} // namespace qm::fakes
