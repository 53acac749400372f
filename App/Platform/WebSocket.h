#pragma once
// WebSocket client tasks. A session owns its tasks and calls back on its own serial
// socket thread: delegate callbacks, receive and send completions all run there.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Url.h"

namespace qm {

struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::binary;
    std::string data;
};

// Outcome of one receive: a message, or the error that ended the connection.
struct WebSocketReceive {
    std::optional<WebSocketMessage> message;
    std::string error;
};

class WebSocketTask;

class WebSocketDelegate {
public:
    virtual ~WebSocketDelegate() = default;
    virtual void webSocketDidOpen(WebSocketTask& task, const std::string& protocol) = 0;
    virtual void webSocketDidClose(WebSocketTask& task, int code, const std::string& reason) = 0;
};

class WebSocketTask {
public:
    virtual ~WebSocketTask() = default;
    virtual void resume() = 0;
    // One receive at a time; the completion runs once, on the socket thread.
    virtual void receive(std::function<void(WebSocketReceive)> completion) = 0;
    // Sends one text message; the completion gets the error, if any. Any thread.
    virtual void sendText(const std::string& text,
                          std::function<void(std::optional<std::string> error)> completion) = 0;
    // Closes with `code` and no reason; a pending receive then fails. Any thread.
    virtual void cancel(int closeCode) = 0;
    // Whether binary messages may wait to be read several at a time, which saves wake-ups
    // where each is wanted only in its turn, or are read as each arrives (as at first). From
    // a receive's completion.
    virtual void setBatchedReceives(bool batched) = 0;
};

class WebSocketSession {
public:
    virtual ~WebSocketSession() = default;
    virtual std::shared_ptr<WebSocketTask> webSocketTask(const Url& url) = 0;
    // Cancels every task; no callback runs after it has returned. Any thread.
    virtual void invalidateAndCancel() = 0;
};

class WebSocketFactory {
public:
    virtual ~WebSocketFactory() = default;
    // The session holds its delegate weakly.
    virtual std::shared_ptr<WebSocketSession>
    makeSession(std::weak_ptr<WebSocketDelegate> delegate) = 0;
};

} // namespace qm
