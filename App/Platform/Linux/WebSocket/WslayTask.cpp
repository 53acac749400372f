// The connection of a WebSocket task: the attempt, the upgrade, the socket I/O and the
// endings. A wake-up costs one poll and one recv of up to 64 KiB, which take() hands to wslay.
#include "WebSocket/WslayTask.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "WebSocket/WebSocketHandshake.h"
#include "WebSocket/WslayWebSocket.h"

namespace qm::websocket {
namespace {

constexpr size_t readBytes = 64 * 1024;
// How long a close frame of ours waits for the server's answer when nobody winds down.
constexpr gint64 closeAnswerUs = 5'000'000;

} // namespace

WslayTask::WslayTask(std::shared_ptr<SocketThread> thread, Url url)
    : thread_(std::move(thread)), url_(std::move(url)) {}

void WslayTask::resume() {
    run([](WslayTask& self) { self.connect(); });
}

void WslayTask::receive(std::function<void(WebSocketReceive)> completion) {
    // Armed at once from a completion (the usual case); from elsewhere through the loop.
    if (thread_->onThread())
        arm(std::move(completion));
    else
        run([completion = std::move(completion)](WslayTask& self) mutable {
            self.arm(std::move(completion));
        });
}

void WslayTask::sendText(const std::string& text,
                         std::function<void(std::optional<std::string>)> completion) {
    run([text, completion = std::move(completion)](WslayTask& self) {
        std::optional<std::string> error;
        if (self.phase_ != Phase::open || self.closeCode_ != 0)
            error = "The WebSocket is not open.";
        else if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            error = "The text is not valid UTF-8.";
        else {
            wslay_event_msg message{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size()};
            if (wslay_event_queue_msg(self.ws_, &message) != 0)
                error = "The WebSocket is not open.";
            else
                self.flush();
        }
        if (completion)
            self.thread_->deliver([&] { completion(error); });
    });
}

void WslayTask::cancel(int closeCode) {
    run([closeCode](WslayTask& self) { self.close(closeCode); });
}

// Socket thread, from a completion.
void WslayTask::setBatchedReceives(bool batched) {
    if (batched == batched_)
        return;
    batched_ = batched;
    if (!batched) {
        batchWait_.disarm();
        setLowWater(1);
    }
}

// Socket thread. Starts the close handshake, or gives up the connection attempt.
void WslayTask::close(int code) {
    if (closeCode_ != 0 || phase_ == Phase::idle || phase_ == Phase::done)
        return;
    closeCode_ = code;
    if (phase_ == Phase::connecting) {
        g_cancellable_cancel(cancellable_); // connected() hears of it
    } else if (phase_ == Phase::upgrading) {
        finish("The WebSocket was closed before it opened.");
    } else {
        wslay_event_queue_close(ws_, static_cast<uint16_t>(code), nullptr, 0);
        closeWait_.arm(closeAnswerUs);
        flush();
    }
}

// Socket thread: the earliest of this task's deadlines, 0 if none.
gint64 WslayTask::earliestDue() const {
    gint64 due = 0;
    for (const Deadline* d : {&openBy_, &batchWait_, &closeWait_})
        if (d->dueUs != 0 && (due == 0 || d->dueUs < due))
            due = d->dueUs;
    return due;
}

// Socket thread.
void WslayTask::fireDue(gint64 nowUs) {
    if (openBy_.due(nowUs))
        openDeadlinePassed();
    if (batchWait_.due(nowUs)) {
        batchWait_.disarm();
        setLowWater(1);
    }
    if (closeWait_.due(nowUs))
        finish(std::string());
}

// Socket thread: the loop saw the socket ready.
void WslayTask::serviceSocket() {
    const GIOCondition ready = polled;
    polled = GIOCondition(0);
    if (!tag_ || ready == 0)
        return;
    if (phase_ == Phase::upgrading)
        upgrade(ready);
    else if (phase_ == Phase::open)
        exchange(ready);
}

void WslayTask::notePolledByGLib() {
    if (tag_)
        polled = g_source_query_unix_fd(thread_->loop, tag_);
}

bool WslayTask::pollable(int& fd, short& events) const {
    if (!tag_)
        return false;
    fd = fd_;
    events = static_cast<short>(POLLIN | (watchingOut_ ? POLLOUT : 0));
    return true;
}

// Socket thread: drops the connection without a word; for the end of the thread, which
// holds every task until then.
void WslayTask::release() {
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        cancellable_ = nullptr;
    }
    dropConnection();
    phase_ = Phase::done; // a connection attempt that still succeeds is dropped on arrival
    waiting_ = nullptr;
}

void WslayTask::run(std::function<void(WslayTask&)> job) {
    if (thread_->invalidated.load())
        return;
    // A job posted before the session was invalidated still runs, ahead of the wind-down:
    // cancel(1000) followed by invalidateAndCancel() sends a 1000 close frame.
    thread_->post([weak = weak_from_this(), job = std::move(job)] {
        if (auto task = weak.lock())
            job(*task);
    });
}

void WslayTask::connect() {
    if (phase_ != Phase::idle)
        return;
    const std::string& scheme = url_.scheme();
    secure_ = scheme == "wss";
    if ((scheme != "ws" && !secure_) || !url_.host() || url_.host()->empty()) {
        phase_ = Phase::done;
        end("The URL " + url_.absoluteString() + " cannot be opened as a WebSocket.");
        return;
    }
    key_ = webSocketKey();
    const std::string& host = *url_.host();
    const int defaultPort = secure_ ? 443 : 80;
    const int port = url_.port().value_or(defaultPort);
    std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != defaultPort)
        hostHeader += ":" + std::to_string(port);
    std::string target = url_.path().empty() ? "/" : url_.path();
    if (url_.query())
        target += "?" + *url_.query();
    request_ = webSocketUpgradeRequest(hostHeader, target, key_);

    phase_ = Phase::connecting;
    openBy_.arm(static_cast<gint64>(thread_->options.openDeadlineSeconds * G_USEC_PER_SEC));
    cancellable_ = g_cancellable_new();
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_enable_proxy(client, FALSE);
    if (secure_) {
        g_socket_client_set_tls(client, TRUE);
        if (!thread_->options.trustedAuthorities.empty())
            g_signal_connect(client, "event", G_CALLBACK(handshaking), thread_.get());
    }
    GSocketConnectable* address = g_network_address_new(host.c_str(), static_cast<guint16>(port));
    g_socket_client_connect_async(client, address, cancellable_, connected,
                                  new std::weak_ptr<WslayTask>(weak_from_this()));
    g_object_unref(address);
    g_object_unref(client);
}

// The TLS connection is about to shake hands: it checks the server against the authorities
// asked for rather than the system's.
void WslayTask::handshaking(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                            GIOStream* connection, gpointer data) {
    if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || !G_IS_TLS_CONNECTION(connection))
        return;
    auto* thread = static_cast<SocketThread*>(data);
    if (!thread->authorities)
        thread->authorities =
            g_tls_file_database_new(thread->options.trustedAuthorities.c_str(), nullptr);
    // With no database read, nothing is trusted.
    g_tls_connection_set_database(G_TLS_CONNECTION(connection), thread->authorities);
}

void WslayTask::connected(GObject* client, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::weak_ptr<WslayTask>*>(data);
    auto task = holder->lock();
    delete holder;
    GError* error = nullptr;
    GSocketConnection* connection =
        g_socket_client_connect_finish(G_SOCKET_CLIENT(client), result, &error);
    if (!task || task->phase_ != Phase::connecting) {
        if (connection)
            g_object_unref(connection);
        g_clear_error(&error);
        return;
    }
    g_clear_object(&task->cancellable_);
    if (!connection) {
        std::string why = error->message;
        g_error_free(error);
        task->finish(task->closeCode_ != 0 ? "The WebSocket was closed before it opened."
                                           : "The WebSocket could not connect to " +
                                                 task->url_.absoluteString() + ": " + why + ".");
        return;
    }
    task->attach(connection);
}

void WslayTask::attach(GSocketConnection* connection) {
    connection_ = connection;
    GSocket* socket = g_socket_connection_get_socket(connection);
    fd_ = g_socket_get_fd(socket);
    if (secure_) {
        in_ = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
        out_ = G_POLLABLE_OUTPUT_STREAM(g_io_stream_get_output_stream(G_IO_STREAM(connection)));
    }
    phase_ = Phase::upgrading;
    buffer_.resize(readBytes);
    tag_ = g_source_add_unix_fd(thread_->loop, fd_, G_IO_IN);
    writeRequest();
}

// The upgrade request, as far as the socket takes it now.
void WslayTask::writeRequest() {
    while (!request_.empty()) {
        const ssize_t sent = writeSome(request_.data(), request_.size());
        if (sent == wouldBlock)
            break;
        if (sent < 0) {
            finish("The WebSocket connection broke.");
            return;
        }
        request_.erase(0, static_cast<size_t>(sent));
    }
    watch(!request_.empty());
}

void WslayTask::upgrade(GIOCondition ready) {
    if (ready & G_IO_OUT) {
        writeRequest();
        if (phase_ != Phase::upgrading)
            return;
    }
    if (!(ready & (G_IO_IN | G_IO_HUP | G_IO_ERR)))
        return;
    UpgradeAnswer answer;
    // The TLS layer is read until it has nothing left, as it may hold decrypted bytes the
    // socket no longer shows.
    while (answer.state == UpgradeAnswer::State::incomplete) {
        const ssize_t got = readSome(buffer_.data(), buffer_.size());
        if (got == wouldBlock)
            return;
        if (got <= 0) {
            finish("The WebSocket connection broke.");
            return;
        }
        answer_.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(got));
        answer = readUpgradeAnswer(answer_, key_);
        if (answer.state == UpgradeAnswer::State::incomplete && !secure_)
            return;
    }
    if (answer.state == UpgradeAnswer::State::refused) {
        finish(answer.error);
        return;
    }
    std::string frames = answer_.substr(answer.headerBytes);
    answer_.clear();
    answer_.shrink_to_fit();
    opened();
    if (phase_ == Phase::open && !frames.empty())
        take(reinterpret_cast<const uint8_t*>(frames.data()), frames.size());
    if (phase_ == Phase::open && secure_)
        exchange(G_IO_IN); // the TLS layer may hold more than the socket shows
}

void WslayTask::opened() {
    openBy_.disarm();
    static const wslay_event_callbacks callbacks{
        readBuffered, writeFrames, makeMask, frameBegins, framePayload, frameEnds, controlFrame};
    if (wslay_event_context_client_init(&ws_, &callbacks, this) != 0) {
        finish("The WebSocket connection broke.");
        return;
    }
    wslay_event_config_set_no_buffering(ws_, 1);
    phase_ = Phase::open;
    thread_->deliver([&] {
        if (auto delegate = thread_->delegate.lock())
            delegate->webSocketDidOpen(*this, "");
    });
}

void WslayTask::openDeadlinePassed() {
    openBy_.disarm();
    if (phase_ != Phase::connecting && phase_ != Phase::upgrading)
        return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", thread_->options.openDeadlineSeconds);
    end(std::string("The WebSocket did not open within ") + seconds + " seconds.");
    if (phase_ == Phase::connecting)
        g_cancellable_cancel(cancellable_);
    else
        finish(std::string());
}

// The open connection: frames to send, frames to read.
void WslayTask::exchange(GIOCondition ready) {
    if (ready & G_IO_OUT)
        flush();
    if (phase_ != Phase::open || !(ready & (G_IO_IN | G_IO_HUP | G_IO_ERR)))
        return;
    // One read per wake-up; the TLS layer is read until it has nothing left, as it may
    // hold decrypted bytes the socket no longer shows.
    for (;;) {
        const ssize_t got = readSome(buffer_.data(), buffer_.size());
        if (got == wouldBlock)
            return;
        if (got <= 0) {
            finish(std::string());
            return;
        }
        take(buffer_.data(), static_cast<size_t>(got));
        if (!secure_ || phase_ != Phase::open)
            return;
    }
}

// Hands received bytes to wslay, which calls back with the frames they hold.
void WslayTask::take(const uint8_t* bytes, size_t length) {
    unread_ = bytes;
    unreadBytes_ = length;
    const int failed = wslay_event_recv(ws_);
    unreadBytes_ = 0;
    pump();
    if (peerCode_ != 0) {
        const int code = peerCode_;
        peerCode_ = 0;
        thread_->deliver([&] {
            if (auto delegate = thread_->delegate.lock())
                delegate->webSocketDidClose(*this, code, peerReason_);
        });
    }
    if (phase_ != Phase::open)
        return;
    if (failed != 0) {
        finish(std::string());
        return;
    }
    flush();
}

// Sends what wslay has queued (pongs, close frames, text), then ends the connection once
// the close handshake is done, or once a close of a failure is out.
void WslayTask::flush() {
    if (phase_ != Phase::open)
        return;
    if (wslay_event_want_write(ws_) && wslay_event_send(ws_) != 0) {
        finish(std::string());
        return;
    }
    watch(wslay_event_want_write(ws_) != 0);
    if (!wslay_event_get_close_sent(ws_))
        return;
    if (wslay_event_get_close_received(ws_)) {
        finish(std::string());
    } else if (!wslay_event_get_read_enabled(ws_) && !ended_) {
        // The close of a failure (a message too large, a frame against the protocol): the
        // receive fails now, and what the server still sends is read and dropped until it
        // has answered or gone, so that a reset does not cost it the close frame.
        if (brokenBy_.empty())
            brokenBy_ = "The WebSocket server sent a frame against the protocol (closed with " +
                        std::to_string(wslay_event_get_status_code_sent(ws_)) + ").";
        end(brokenBy_);
        closeWait_.arm(closeAnswerUs);
    }
}

// The end of the connection. `why` empty: what the close frames or their absence say.
void WslayTask::finish(std::string why) {
    if (phase_ == Phase::done)
        return;
    if (why.empty()) {
        if (closedBy_ != 0)
            why = "The WebSocket closed with code " + std::to_string(closedBy_) + ".";
        else if (!brokenBy_.empty())
            why = brokenBy_;
        else
            why = "The WebSocket connection broke.";
    }
    dropConnection();
    phase_ = Phase::done;
    end(std::move(why));
    if (thread_->windingDown)
        thread_->windDownStep();
}

void WslayTask::dropConnection() {
    openBy_.disarm();
    batchWait_.disarm();
    closeWait_.disarm();
    if (tag_) {
        g_source_remove_unix_fd(thread_->loop, tag_);
        tag_ = nullptr;
    }
    if (ws_) {
        wslay_event_context_free(ws_);
        ws_ = nullptr;
    }
    if (connection_) {
        // Closed without a TLS goodbye, which could block: the close frames have ended
        // the conversation already.
        g_socket_close(g_socket_connection_get_socket(connection_), nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
        in_ = nullptr;
        out_ = nullptr;
        fd_ = -1;
    }
}

// Also waits for the socket to take more, or stops waiting.
void WslayTask::watch(bool writing) {
    if (!tag_ || writing == watchingOut_)
        return;
    watchingOut_ = writing;
    g_source_modify_unix_fd(thread_->loop, tag_,
                            writing ? GIOCondition(G_IO_IN | G_IO_OUT) : G_IO_IN);
}

// One read: bytes, 0 at the end, wouldBlock, or -1 when the connection failed.
ssize_t WslayTask::readSome(uint8_t* into, size_t length) {
    if (!secure_) {
        const ssize_t got = recv(fd_, into, length, MSG_DONTWAIT);
        return got >= 0                                                    ? got
               : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? wouldBlock
                                                                           : -1;
    }
    GError* error = nullptr;
    const gssize got = g_pollable_input_stream_read_nonblocking(in_, into, length, nullptr, &error);
    if (got >= 0)
        return got;
    const bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    return blocked ? wouldBlock : -1;
}

ssize_t WslayTask::writeSome(const void* bytes, size_t length) {
    if (!secure_) {
        const ssize_t sent = send(fd_, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent >= 0                                                   ? sent
               : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? wouldBlock
                                                                           : -1;
    }
    GError* error = nullptr;
    const gssize sent =
        g_pollable_output_stream_write_nonblocking(out_, bytes, length, nullptr, &error);
    if (sent >= 0)
        return sent;
    const bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    return blocked ? wouldBlock : -1;
}

void WslayTask::setLowWater(int bytes) {
    if (bytes == lowWater_ || fd_ < 0)
        return;
    lowWater_ = bytes;
    setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

} // namespace qm::websocket
