// WebSocket sessions on wslay. Each session runs a thread (its socket thread) with a GLib main
// context of its own; the connections live there and every call from outside is posted to it.
// One loop source polls every connection's socket and waits for the earliest deadline, so a
// wake-up costs one poll and one recv of up to 64 KiB, which wslay parses in place: payload is
// handed over in bulk, frame by frame.
//
// How endings show up:
// - the server closes (a close frame): the delegate gets webSocketDidClose(code, reason),
//   then the waiting or next receive fails with "The WebSocket closed with code N.";
// - the connection cannot be made, the upgrade is refused, the connection breaks (no close
//   frame), carries a message over webSocketMaxMessageBytes, or has not opened by the
//   deadline: the receive fails with the reason, and webSocketDidClose is not called;
// - cancel(code) sends a close frame with that code and waits for the server's answer.
// A session being invalidated gives its close handshakes 250 ms on its own thread; nobody
// waits for them, and the thread is joined once it has ended.
#include "WslayWebSocket.h"

#include <gio/gio.h>
#include <glib.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "WebSocketHandshake.h"

namespace qm {
namespace {

constexpr size_t readBytes = 64 * 1024;
constexpr gint64 closeGraceUs = 250'000;
// How long a close frame of ours waits for the server's answer when nobody winds down.
constexpr gint64 closeAnswerUs = 5'000'000;
// Binary messages are read two at a time: the socket wakes its thread only once it holds two
// of the last size (SO_RCVLOWAT), which halves the wake-ups of a stream of small chunks. When
// nothing more has come this long after a read, whatever is there is read anyway.
constexpr int batchMessages = 2;
constexpr int batchMaxBytes = 32 * 1024;
constexpr gint64 batchWaitUs = 25'000;
constexpr int goingAway = 1001;
constexpr int noStatus = 1005;

using Job = std::function<void()>;

class WslayTask;

// A moment of the socket thread's clock (g_get_monotonic_time) at which something is due.
struct Deadline {
    gint64 dueUs = 0; // 0 when not armed
    void arm(gint64 afterUs) { dueUs = g_get_monotonic_time() + afterUs; }
    void disarm() { dueUs = 0; }
    bool due(gint64 nowUs) const { return dueUs != 0 && dueUs <= nowUs; }
};

// What a session, its tasks and its socket thread share.
struct SocketThread {
    ~SocketThread() {
        if (context)
            g_main_context_unref(context);
        if (authorities)
            g_object_unref(authorities);
    }

    bool onThread() const { return std::this_thread::get_id() == id; }

    // Any thread. Runs on the socket thread's next turn, never inside the call.
    void post(Job job) {
        {
            std::lock_guard lock(jobsMutex);
            if (jobsClosed)
                return;
            jobs.push_back(std::move(job));
        }
        jobsPending.store(true, std::memory_order_release);
        g_main_context_wakeup(context);
    }

    // Socket thread.
    void runJobs() {
        std::vector<Job> now;
        {
            std::lock_guard lock(jobsMutex);
            jobsPending.store(false, std::memory_order_relaxed);
            now.swap(jobs);
        }
        for (Job& job : now)
            job();
    }

    // Runs `callback` unless the session has been invalidated. Holding the gate while it runs
    // is what lets invalidateAndCancel() promise that no callback runs after it returns.
    void deliver(const Job& callback) {
        std::lock_guard lock(gate);
        if (!invalidated.load())
            callback();
    }

    // Socket thread: the earliest deadline of the thread and its tasks, 0 if none.
    gint64 earliestDue() const;
    void fireDue(gint64 nowUs);
    void serviceSockets();

    GMainContext* context = nullptr; // made before the thread starts, never replaced
    GSource* loop = nullptr;         // the one source of the socket thread's context
    std::thread::id id;
    std::weak_ptr<WebSocketDelegate> delegate;
    WslayWebSocketOptions options;
    GTlsDatabase* authorities = nullptr; // read on the first wss:// connection, if asked for
    std::mutex gate;
    std::atomic<bool> invalidated{false};
    std::atomic<bool> ended{false}; // the thread has finished its work
    std::mutex jobsMutex;
    std::vector<Job> jobs;
    bool jobsClosed = false;
    std::atomic<bool> jobsPending{false};
    // Socket thread only, from here on.
    std::vector<std::shared_ptr<WslayTask>> tasks;
    bool windingDown = false;
    bool quit = false;
    Deadline grace;
};

struct LoopSource {
    GSource source;
    SocketThread* thread;
};

class WslayTask final : public WebSocketTask, public std::enable_shared_from_this<WslayTask> {
public:
    WslayTask(std::shared_ptr<SocketThread> thread, Url url)
        : thread_(std::move(thread)), url_(std::move(url)) {}

    ~WslayTask() override { release(); }

    void resume() override {
        run([](WslayTask& self) { self.connect(); });
    }

    void receive(std::function<void(WebSocketReceive)> completion) override {
        // Armed at once from a completion (the usual case); from elsewhere through the loop.
        if (thread_->onThread())
            arm(std::move(completion));
        else
            run([completion = std::move(completion)](WslayTask& self) mutable {
                self.arm(std::move(completion));
            });
    }

    void sendText(const std::string& text,
                  std::function<void(std::optional<std::string>)> completion) override {
        run([text, completion = std::move(completion)](WslayTask& self) {
            std::optional<std::string> error;
            if (self.phase_ != Phase::open || self.closeCode_ != 0)
                error = "The WebSocket is not open.";
            else if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
                error = "The text is not valid UTF-8.";
            else {
                wslay_event_msg message{WSLAY_TEXT_FRAME,
                                        reinterpret_cast<const uint8_t*>(text.data()),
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

    void cancel(int closeCode) override {
        run([closeCode](WslayTask& self) { self.close(closeCode); });
    }

    // Socket thread. Starts the close handshake, or gives up the connection attempt.
    void close(int code) {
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

    // Socket thread: whether the task holds no connection (any more).
    bool closed() const { return phase_ == Phase::idle || phase_ == Phase::done; }

    // Socket thread: the earliest of this task's deadlines, 0 if none.
    gint64 earliestDue() const {
        gint64 due = 0;
        for (const Deadline* d : {&openBy_, &batchWait_, &closeWait_})
            if (d->dueUs != 0 && (due == 0 || d->dueUs < due))
                due = d->dueUs;
        return due;
    }

    // Socket thread.
    void fireDue(gint64 nowUs) {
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
    void serviceSocket() {
        if (!tag_)
            return;
        const GIOCondition ready = g_source_query_unix_fd(thread_->loop, tag_);
        if (ready == 0)
            return;
        if (phase_ == Phase::upgrading)
            upgrade(ready);
        else if (phase_ == Phase::open)
            exchange(ready);
    }

    // Socket thread: drops the connection without a word; for the end of the thread.
    void release() {
        if (cancellable_) {
            g_cancellable_cancel(cancellable_);
            g_object_unref(cancellable_);
            cancellable_ = nullptr;
        }
        dropConnection();
        waiting_ = nullptr;
    }

private:
    enum class Phase { idle, connecting, upgrading, open, done };

    void run(std::function<void(WslayTask&)> job) {
        if (thread_->invalidated.load())
            return;
        // A job posted before the session was invalidated still runs, ahead of the wind-down:
        // cancel(1000) followed by invalidateAndCancel() sends a 1000 close frame.
        thread_->post([weak = weak_from_this(), job = std::move(job)] {
            if (auto task = weak.lock())
                job(*task);
        });
    }

    void connect() {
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
        GSocketConnectable* address =
            g_network_address_new(host.c_str(), static_cast<guint16>(port));
        g_socket_client_connect_async(client, address, cancellable_, connected,
                                      new std::weak_ptr<WslayTask>(weak_from_this()));
        g_object_unref(address);
        g_object_unref(client);
    }

    // The TLS connection is about to shake hands: it checks the server against the authorities
    // asked for rather than the system's.
    static void handshaking(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                            GIOStream* connection, gpointer data) {
        if (event != G_SOCKET_CLIENT_TLS_HANDSHAKING || !G_IS_TLS_CONNECTION(connection))
            return;
        auto* thread = static_cast<SocketThread*>(data);
        if (!thread->authorities)
            thread->authorities = g_tls_file_database_new(
                thread->options.trustedAuthorities.c_str(), nullptr);
        // With no database read, nothing is trusted.
        g_tls_connection_set_database(G_TLS_CONNECTION(connection), thread->authorities);
    }

    static void connected(GObject* client, GAsyncResult* result, gpointer data) {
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
                                                     task->url_.absoluteString() + ": " + why +
                                                     ".");
            return;
        }
        task->attach(connection);
    }

    void attach(GSocketConnection* connection) {
        connection_ = connection;
        GSocket* socket = g_socket_connection_get_socket(connection);
        fd_ = g_socket_get_fd(socket);
        if (secure_) {
            in_ = G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
            out_ = G_POLLABLE_OUTPUT_STREAM(
                g_io_stream_get_output_stream(G_IO_STREAM(connection)));
        }
        phase_ = Phase::upgrading;
        buffer_.resize(readBytes);
        tag_ = g_source_add_unix_fd(thread_->loop, fd_, G_IO_IN);
        writeRequest();
    }

    // The upgrade request, as far as the socket takes it now.
    void writeRequest() {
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

    void upgrade(GIOCondition ready) {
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
            answer_.append(reinterpret_cast<const char*>(buffer_.data()),
                           static_cast<size_t>(got));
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

    void opened() {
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

    void openDeadlinePassed() {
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
    void exchange(GIOCondition ready) {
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
    void take(const uint8_t* bytes, size_t length) {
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
    void flush() {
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
            end(brokenBy_.empty() ? "The WebSocket connection broke." : brokenBy_);
            closeWait_.arm(closeAnswerUs);
        }
    }

    // The end of the connection. `why` empty: what the close frames or their absence say.
    void finish(std::string why) {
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
            windDownStep(thread_);
    }

    void dropConnection() {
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
    void watch(bool writing) {
        if (!tag_ || writing == watchingOut_)
            return;
        watchingOut_ = writing;
        g_source_modify_unix_fd(thread_->loop, tag_,
                                writing ? GIOCondition(G_IO_IN | G_IO_OUT) : G_IO_IN);
    }

    static constexpr ssize_t wouldBlock = -2;

    // One read: bytes, 0 at the end, wouldBlock, or -1 when the connection failed.
    ssize_t readSome(uint8_t* into, size_t length) {
        if (!secure_) {
            const ssize_t got = recv(fd_, into, length, MSG_DONTWAIT);
            return got >= 0 ? got : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                                        ? wouldBlock
                                        : -1;
        }
        GError* error = nullptr;
        const gssize got = g_pollable_input_stream_read_nonblocking(in_, into, length, nullptr,
                                                                    &error);
        if (got >= 0)
            return got;
        const bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_error_free(error);
        return blocked ? wouldBlock : -1;
    }

    ssize_t writeSome(const void* bytes, size_t length) {
        if (!secure_) {
            const ssize_t sent = send(fd_, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            return sent >= 0 ? sent : errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                                          ? wouldBlock
                                          : -1;
        }
        GError* error = nullptr;
        const gssize sent = g_pollable_output_stream_write_nonblocking(out_, bytes, length,
                                                                       nullptr, &error);
        if (sent >= 0)
            return sent;
        const bool blocked = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_error_free(error);
        return blocked ? wouldBlock : -1;
    }

    // wslay's callbacks, on the socket thread inside wslay_event_recv() and _send().
    static WslayTask& of(void* user) { return *static_cast<WslayTask*>(user); }

    // wslay reads from the bytes that take() was given, never from the socket itself.
    static ssize_t readBuffered(wslay_event_context_ptr ws, uint8_t* into, size_t length, int,
                                void* user) {
        WslayTask& self = of(user);
        if (self.unreadBytes_ == 0) {
            wslay_event_set_error(ws, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        const size_t n = std::min(length, self.unreadBytes_);
        std::memcpy(into, self.unread_, n);
        self.unread_ += n;
        self.unreadBytes_ -= n;
        return static_cast<ssize_t>(n);
    }

    static ssize_t writeFrames(wslay_event_context_ptr ws, const uint8_t* bytes, size_t length,
                               int, void* user) {
        const ssize_t sent = of(user).writeSome(bytes, length);
        if (sent >= 0)
            return sent;
        wslay_event_set_error(ws, sent == wouldBlock ? WSLAY_ERR_WOULDBLOCK
                                                     : WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }

    static int makeMask(wslay_event_context_ptr, uint8_t* into, size_t length, void*) {
        return getrandom(into, length, 0) == static_cast<ssize_t>(length) ? 0 : -1;
    }

    static void frameBegins(wslay_event_context_ptr ws,
                            const wslay_event_on_frame_recv_start_arg* frame, void* user) {
        WslayTask& self = of(user);
        self.inControl_ = (frame->opcode & 0x8) != 0;
        if (self.inControl_ || self.tooLarge_)
            return;
        if (frame->opcode != WSLAY_CONTINUATION_FRAME) {
            self.kind_ = frame->opcode == WSLAY_TEXT_FRAME ? WebSocketMessage::Kind::text
                                                           : WebSocketMessage::Kind::binary;
            self.fragments_ = 0;
        }
        ++self.fragments_;
        self.final_ = frame->fin != 0;
        if (self.partial_.size() + frame->payload_length > webSocketMaxMessageBytes) {
            self.tooLarge_ = true;
            self.brokenBy_ = "A message of the WebSocket was larger than " +
                             std::to_string(webSocketMaxMessageBytes) + " bytes.";
            wslay_event_shutdown_read(ws);
            wslay_event_queue_close(ws, WSLAY_CODE_MESSAGE_TOO_BIG, nullptr, 0);
            return;
        }
        // The one allocation of a message: its own bytes, handed over as they are.
        self.partial_.reserve(self.partial_.size() + frame->payload_length);
    }

    static void framePayload(wslay_event_context_ptr,
                             const wslay_event_on_frame_recv_chunk_arg* chunk, void* user) {
        WslayTask& self = of(user);
        if (!self.inControl_ && !self.tooLarge_)
            self.partial_.append(reinterpret_cast<const char*>(chunk->data), chunk->data_length);
    }

    static void frameEnds(wslay_event_context_ptr, void* user) {
        WslayTask& self = of(user);
        if (self.inControl_ || self.tooLarge_ || !self.final_)
            return;
        const size_t bytes = self.partial_.size();
        self.inbox_.push_back({self.kind_, std::move(self.partial_)});
        self.partial_ = std::string();
        if (self.kind_ == WebSocketMessage::Kind::binary && self.fragments_ == 1)
            self.batch(bytes);
    }

    // Pings are answered by wslay itself; a close frame is noted here, and answered by wslay
    // unless it answers ours.
    static void controlFrame(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* message,
                             void* user) {
        WslayTask& self = of(user);
        if (message->opcode != WSLAY_CONNECTION_CLOSE)
            return;
        const int code = message->status_code;
        if (self.closeCode_ != 0) { // the answer to ours
            self.closedBy_ = code != 0 ? code : self.closeCode_;
            return;
        }
        if (code == 0 || code == noStatus)
            return;
        self.closedBy_ = code;
        self.peerCode_ = code;
        self.peerReason_ = message->msg_length > 2
                               ? std::string(reinterpret_cast<const char*>(message->msg) + 2,
                                             message->msg_length - 2)
                               : std::string();
    }

    // Asks for the next wake-up once two messages of this size are there, and for one anyway
    // once the stream pauses.
    void batch(size_t messageBytes) {
        // The frame header of a server's message: 2 bytes, 4 from 126 bytes, 10 from 64 KiB.
        const size_t frame = messageBytes + (messageBytes < 126     ? 2
                                             : messageBytes < 65536 ? 4
                                                                    : 10);
        setLowWater(static_cast<int>(std::min<size_t>(batchMessages * frame, batchMaxBytes)));
        batchWait_.arm(batchWaitUs);
    }

    void setLowWater(int bytes) {
        if (bytes == lowWater_ || fd_ < 0)
            return;
        lowWater_ = bytes;
        setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    }

public:
    // Socket thread: ends the loop once every connection is closed or the grace has passed.
    static void windDownStep(const std::shared_ptr<SocketThread>& shared) {
        for (auto& task : shared->tasks)
            if (!task->closed())
                return;
        shared->quit = true;
    }

private:
    void end(std::string error) {
        if (!ended_) {
            ended_ = true;
            endError_ = std::move(error);
        }
        pump();
    }

    // Socket thread.
    void arm(std::function<void(WebSocketReceive)> completion) {
        if (waiting_) {
            thread_->deliver([&] {
                completion({std::nullopt, "Another receive is already waiting."});
            });
            return;
        }
        waiting_ = std::move(completion);
        // Never handed out inside the call that armed it: pump() below picks it up when it is
        // the caller, and a later turn of the loop does otherwise.
        if (!pumping_ && (!inbox_.empty() || ended_))
            schedulePump();
    }

    void schedulePump() {
        thread_->post([weak = weak_from_this()] {
            if (auto task = weak.lock())
                task->pump();
        });
    }

    // Hands the queued messages, or the ending, to the waiting receives, one at a time.
    void pump() {
        if (pumping_)
            return;
        pumping_ = true;
        while (waiting_ && (!inbox_.empty() || ended_)) {
            WebSocketReceive result;
            if (!inbox_.empty()) {
                result.message = std::move(inbox_.front());
                inbox_.pop_front();
            } else {
                result.error = endError_;
            }
            const bool ending = !result.message;
            auto completion = std::move(waiting_);
            waiting_ = nullptr;
            thread_->deliver([&] { completion(std::move(result)); });
            if (ending)
                break;
        }
        pumping_ = false;
        // A receive armed again after the ending gets it on a later turn, not in a busy loop.
        if (waiting_ && inbox_.empty() && ended_)
            schedulePump();
    }

    std::shared_ptr<SocketThread> thread_;
    Url url_;
    // Socket thread only, from here on.
    Phase phase_ = Phase::idle;
    bool secure_ = false;
    std::string key_, request_, answer_;
    GCancellable* cancellable_ = nullptr;
    GSocketConnection* connection_ = nullptr;
    GPollableInputStream* in_ = nullptr; // wss:// only: the TLS layer's streams
    GPollableOutputStream* out_ = nullptr;
    int fd_ = -1;
    gpointer tag_ = nullptr; // the socket in the loop source
    bool watchingOut_ = false;
    wslay_event_context_ptr ws_ = nullptr;
    std::vector<uint8_t> buffer_; // what one read takes
    const uint8_t* unread_ = nullptr;
    size_t unreadBytes_ = 0;
    Deadline openBy_, batchWait_, closeWait_;
    int lowWater_ = 1; // the socket's SO_RCVLOWAT
    int closeCode_ = 0; // the close asked for, once asked
    int closedBy_ = 0;  // the server's close code, once it closed
    int peerCode_ = 0;  // a close of the server's to tell the delegate about
    std::string peerReason_;
    // The message being received.
    bool inControl_ = false, final_ = false, tooLarge_ = false;
    int fragments_ = 0;
    WebSocketMessage::Kind kind_ = WebSocketMessage::Kind::binary;
    std::string partial_;
    std::deque<WebSocketMessage> inbox_;
    std::function<void(WebSocketReceive)> waiting_;
    bool pumping_ = false;
    std::string brokenBy_;
    bool ended_ = false;
    std::string endError_;
};

gint64 SocketThread::earliestDue() const {
    gint64 due = grace.dueUs;
    for (const auto& task : tasks) {
        const gint64 d = task->earliestDue();
        if (d != 0 && (due == 0 || d < due))
            due = d;
    }
    return due;
}

void SocketThread::fireDue(gint64 nowUs) {
    if (grace.due(nowUs)) {
        grace.disarm();
        quit = true;
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        auto task = tasks[i];
        task->fireDue(nowUs);
    }
}

void SocketThread::serviceSockets() {
    for (size_t i = 0; i < tasks.size(); ++i) {
        auto task = tasks[i];
        task->serviceSocket();
    }
}

// The socket thread's one source: posted jobs, the sockets, and the earliest deadline as the
// poll's timeout (rounded up, so that the loop never spins through the last millisecond).
gboolean prepareLoop(GSource* source, gint* timeout) {
    SocketThread& thread = *reinterpret_cast<LoopSource*>(source)->thread;
    *timeout = -1;
    if (thread.jobsPending.load(std::memory_order_acquire)) {
        *timeout = 0;
        return TRUE;
    }
    const gint64 due = thread.earliestDue();
    if (due == 0)
        return FALSE;
    const gint64 left = due - g_source_get_time(source);
    if (left <= 0) {
        *timeout = 0;
        return TRUE;
    }
    *timeout = static_cast<gint>(std::min<gint64>((left + 999) / 1000, G_MAXINT));
    return FALSE;
}

gboolean checkLoop(GSource* source) {
    SocketThread& thread = *reinterpret_cast<LoopSource*>(source)->thread;
    if (thread.jobsPending.load(std::memory_order_acquire))
        return TRUE;
    const gint64 due = thread.earliestDue();
    return due != 0 && due <= g_source_get_time(source); // ready sockets dispatch anyway
}

gboolean dispatchLoop(GSource* source, GSourceFunc, gpointer) {
    SocketThread& thread = *reinterpret_cast<LoopSource*>(source)->thread;
    if (thread.jobsPending.load(std::memory_order_acquire))
        thread.runJobs();
    thread.serviceSockets();
    thread.fireDue(g_get_monotonic_time());
    return G_SOURCE_CONTINUE;
}

GSourceFuncs loopFuncs = {prepareLoop, checkLoop, dispatchLoop, nullptr, nullptr, nullptr};

// Joins the threads of ended sessions, so that nobody waits for a close handshake: a thread
// is joined once it has ended, or when the last session and the factory are gone.
class Reaper {
public:
    ~Reaper() {
        for (auto& [thread, shared] : threads_)
            join(thread);
    }

    void adopt(std::thread thread, std::shared_ptr<SocketThread> shared) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [](auto& entry) {
            if (!entry.second->ended.load())
                return false;
            join(entry.first);
            return true;
        });
        threads_.emplace_back(std::move(thread), std::move(shared));
    }

private:
    static void join(std::thread& thread) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }

    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<SocketThread>>> threads_;
};

class WslayWebSocketSession final : public WebSocketSession {
public:
    WslayWebSocketSession(std::weak_ptr<WebSocketDelegate> delegate,
                          const WslayWebSocketOptions& options, std::shared_ptr<Reaper> reaper)
        : shared_(std::make_shared<SocketThread>()), reaper_(std::move(reaper)) {
        shared_->delegate = std::move(delegate);
        shared_->options = options;
        shared_->context = g_main_context_new();
        std::promise<void> running;
        auto ready = running.get_future();
        thread_ = std::thread([shared = shared_, &running] { serve(shared, running); });
        ready.wait();
    }

    // Returns at once: the socket thread winds down on its own and the reaper joins it.
    ~WslayWebSocketSession() override {
        invalidateAndCancel();
        reaper_->adopt(std::move(thread_), shared_);
    }

    std::shared_ptr<WebSocketTask> webSocketTask(const Url& url) override {
        auto task = std::make_shared<WslayTask>(shared_, url);
        if (!shared_->invalidated.load())
            shared_->post([shared = shared_, task] { shared->tasks.push_back(task); });
        return task;
    }

    void invalidateAndCancel() override {
        if (shared_->onThread()) {
            // Inside a callback of this session: the gate is ours already.
            if (shared_->invalidated.exchange(true))
                return;
        } else {
            std::lock_guard lock(shared_->gate);
            if (shared_->invalidated.exchange(true))
                return;
        }
        shared_->post([shared = shared_] { windDown(shared); });
    }

private:
    static void serve(const std::shared_ptr<SocketThread>& shared, std::promise<void>& running) {
        pthread_setname_np(pthread_self(), "qm.socket");
        g_main_context_push_thread_default(shared->context);
        shared->loop = g_source_new(&loopFuncs, sizeof(LoopSource));
        reinterpret_cast<LoopSource*>(shared->loop)->thread = shared.get();
        // GLib takes a source's sockets out of the poll while it dispatches one that may not
        // recurse, and puts them back after, waking its own poll twice on the way; this loop
        // never runs inside its own dispatch.
        g_source_set_can_recurse(shared->loop, TRUE);
        g_source_attach(shared->loop, shared->context);
        shared->id = std::this_thread::get_id();
        running.set_value();
        while (!shared->quit)
            g_main_context_iteration(shared->context, TRUE);
        // Connections still open are dropped here; no delegate hears of it any more.
        for (auto& task : shared->tasks)
            task->release();
        // What the cancelled connection attempts still report.
        while (g_main_context_iteration(shared->context, FALSE)) {
        }
        {
            std::lock_guard lock(shared->jobsMutex);
            shared->jobsClosed = true;
            shared->jobs.clear();
        }
        shared->tasks.clear();
        g_source_destroy(shared->loop);
        g_source_unref(shared->loop);
        shared->loop = nullptr;
        g_main_context_pop_thread_default(shared->context);
        shared->ended.store(true);
    }

    // Socket thread: closes what is open and ends the loop once all is closed, or after the
    // grace.
    static void windDown(const std::shared_ptr<SocketThread>& shared) {
        shared->windingDown = true;
        for (size_t i = 0; i < shared->tasks.size(); ++i) {
            auto task = shared->tasks[i];
            task->close(goingAway);
        }
        shared->grace.arm(closeGraceUs);
        WslayTask::windDownStep(shared);
    }

    std::shared_ptr<SocketThread> shared_;
    std::shared_ptr<Reaper> reaper_;
    std::thread thread_;
};

class WslayWebSocketFactory final : public WebSocketFactory {
public:
    explicit WslayWebSocketFactory(WslayWebSocketOptions options) : options_(std::move(options)) {}

    std::shared_ptr<WebSocketSession>
    makeSession(std::weak_ptr<WebSocketDelegate> delegate) override {
        return std::make_shared<WslayWebSocketSession>(std::move(delegate), options_, reaper_);
    }

private:
    WslayWebSocketOptions options_;
    std::shared_ptr<Reaper> reaper_ = std::make_shared<Reaper>();
};

} // namespace

std::unique_ptr<WebSocketFactory> makeWslayWebSocketFactory(WslayWebSocketOptions options) {
    return std::make_unique<WslayWebSocketFactory>(std::move(options));
}

} // namespace qm
