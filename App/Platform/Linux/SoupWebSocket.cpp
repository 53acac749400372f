// WebSocket sessions on libsoup 3. Each session runs a thread with its own GMainContext and
// GMainLoop (its socket thread); the SoupSession and every connection live there, and every
// call from outside is posted to it. Leaves out subprotocols, origins and extensions.
//
// How endings show up:
// - the server closes (a close frame): the delegate gets webSocketDidClose(code, reason),
//   then the waiting or next receive fails with "The WebSocket closed with code N.";
// - the connection cannot be made, or breaks (no close frame): the receive fails with
//   libsoup's or GIO's message, and webSocketDidClose is not called;
// - cancel(code) sends a close frame; the server's answer then ends the task as a server
//   close does, with the delegate told the code.
#include "SoupWebSocket.h"

#include <glib.h>
#include <libsoup/soup.h>

#include <pthread.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "HandOff.h"

namespace qm {
namespace {

// How long a session being invalidated waits for its close handshakes.
constexpr guint closeGraceMs = 250;
constexpr guint closePollMs = 10;

using Job = std::function<void()>;

// Always deferred: a job never runs inside the call that posts it, even on the socket thread.
void post(GMainContext* context, Job job) {
    GSource* source = g_idle_source_new();
    auto* carried = new Job(std::move(job));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            takeOver(data);
            (*static_cast<Job*>(data))();
            return G_SOURCE_REMOVE;
        },
        carried,
        [](gpointer data) {
            takeOver(data);
            delete static_cast<Job*>(data);
        });
    handOff(carried);
    g_source_attach(source, context);
    g_source_unref(source);
}

class SoupTask;

// What a session, its tasks and its socket thread share.
struct SocketThread {
    ~SocketThread() { g_main_context_unref(context); }

    bool onThread() const { return std::this_thread::get_id() == id; }

    // Runs `callback` on the socket thread unless the session has been invalidated. Holding
    // the gate while it runs is what lets invalidateAndCancel() promise that no callback
    // runs after it returns.
    void deliver(const Job& callback) {
        std::lock_guard lock(gate);
        if (!invalidated.load())
            callback();
    }

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = nullptr;      // socket thread only
    SoupSession* session = nullptr; // socket thread only
    std::thread::id id;
    std::weak_ptr<WebSocketDelegate> delegate;
    std::mutex gate;
    std::atomic<bool> invalidated{false};
    std::vector<std::shared_ptr<SoupTask>> tasks; // socket thread only
};

class SoupTask final : public WebSocketTask, public std::enable_shared_from_this<SoupTask> {
public:
    SoupTask(std::shared_ptr<SocketThread> thread, Url url)
        : thread_(std::move(thread)), url_(std::move(url)) {}

    void resume() override {
        run([](SoupTask& self) { self.connect(); });
    }

    void receive(std::function<void(WebSocketReceive)> completion) override {
        // Armed at once from a completion (the usual case); from elsewhere through the loop.
        if (thread_->onThread())
            arm(std::move(completion));
        else
            run([completion = std::move(completion)](SoupTask& self) mutable {
                self.arm(std::move(completion));
            });
    }

    void sendText(const std::string& text,
                  std::function<void(std::optional<std::string>)> completion) override {
        run([text, completion = std::move(completion)](SoupTask& self) {
            std::optional<std::string> error;
            if (!self.isOpen())
                error = "The WebSocket is not open.";
            else if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
                error = "The text is not valid UTF-8.";
            else {
                GBytes* bytes = g_bytes_new(text.data(), text.size());
                soup_websocket_connection_send_message(self.connection_, SOUP_WEBSOCKET_DATA_TEXT,
                                                       bytes);
                g_bytes_unref(bytes);
            }
            if (completion)
                self.thread_->deliver([&] { completion(error); });
        });
    }

    void cancel(int closeCode) override {
        run([closeCode](SoupTask& self) { self.close(static_cast<gushort>(closeCode)); });
    }

    // Socket thread. Starts the close handshake, or stops the connection attempt.
    void close(gushort code) {
        g_cancellable_cancel(cancellable_);
        if (isOpen())
            soup_websocket_connection_close(connection_, code, nullptr);
    }

    // Socket thread.
    bool closed() const {
        return !connection_ ||
               soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_CLOSED;
    }

    // Socket thread, when the session ends: no signal reaches this task afterwards.
    void release() {
        g_cancellable_cancel(cancellable_);
        if (connection_) {
            g_signal_handlers_disconnect_by_data(connection_, this);
            g_object_unref(connection_);
            connection_ = nullptr;
        }
        waiting_ = nullptr;
    }

    ~SoupTask() override { g_object_unref(cancellable_); }

private:
    void run(std::function<void(SoupTask&)> job) {
        if (thread_->invalidated.load())
            return;
        // A job posted before the session was invalidated still runs, ahead of the wind-down:
        // cancel(1000) followed by invalidateAndCancel() sends a 1000 close frame.
        post(thread_->context, [weak = weak_from_this(), job = std::move(job)] {
            if (auto task = weak.lock())
                job(*task);
        });
    }

    bool isOpen() const {
        return connection_ &&
               soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN;
    }

    void connect() {
        if (started_)
            return;
        started_ = true;
        SoupMessage* message = soup_message_new("GET", url_.absoluteString().c_str());
        if (!message) {
            end("The URL " + url_.absoluteString() + " cannot be opened as a WebSocket.");
            return;
        }
        // The callback owns a hold on the task; it is called even when cancelled.
        soup_session_websocket_connect_async(
            thread_->session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, cancellable_,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<SoupTask>> self(
                    static_cast<std::shared_ptr<SoupTask>*>(data));
                GError* error = nullptr;
                SoupWebsocketConnection* connection =
                    soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
                (*self)->connected(connection, error);
            },
            new std::shared_ptr<SoupTask>(shared_from_this()));
        g_object_unref(message);
    }

    void connected(SoupWebsocketConnection* connection, GError* error) {
        if (error) {
            std::string text = error->message;
            g_error_free(error);
            end(text);
            return;
        }
        if (thread_->invalidated.load()) {
            g_object_unref(connection);
            return;
        }
        connection_ = connection;
        g_signal_connect(connection_, "message", G_CALLBACK(onMessage), this);
        g_signal_connect(connection_, "error", G_CALLBACK(onError), this);
        g_signal_connect(connection_, "closed", G_CALLBACK(onClosed), this);
        const char* protocol = soup_websocket_connection_get_protocol(connection_);
        thread_->deliver([&] {
            if (auto delegate = thread_->delegate.lock())
                delegate->webSocketDidOpen(*this, protocol ? protocol : "");
        });
    }

    static void onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
        auto* self = static_cast<SoupTask*>(data);
        gsize size = 0;
        const auto* at = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        WebSocketMessage message;
        message.kind = type == SOUP_WEBSOCKET_DATA_TEXT ? WebSocketMessage::Kind::text
                                                        : WebSocketMessage::Kind::binary;
        message.data.assign(at ? at : "", size);
        self->inbox_.push_back(std::move(message));
        self->pump();
    }

    static void onError(SoupWebsocketConnection*, GError* error, gpointer data) {
        auto* self = static_cast<SoupTask*>(data);
        if (self->brokenBy_.empty())
            self->brokenBy_ = error->message;
    }

    static void onClosed(SoupWebsocketConnection* connection, gpointer data) {
        auto* self = static_cast<SoupTask*>(data);
        gushort code = soup_websocket_connection_get_close_code(connection);
        bool clean = self->brokenBy_.empty() && code != 0 && code != SOUP_WEBSOCKET_CLOSE_ABNORMAL;
        if (!clean) {
            self->end(self->brokenBy_.empty() ? "The WebSocket connection broke."
                                              : self->brokenBy_);
            return;
        }
        const char* reason = soup_websocket_connection_get_close_data(connection);
        self->thread_->deliver([&] {
            if (auto delegate = self->thread_->delegate.lock())
                delegate->webSocketDidClose(*self, code, reason ? reason : "");
        });
        self->end("The WebSocket closed with code " + std::to_string(code) + ".");
    }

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
            post(thread_->context, [weak = weak_from_this()] {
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
            post(thread_->context, [weak = weak_from_this()] {
                if (auto task = weak.lock())
                    task->pump();
            });
    }

    std::shared_ptr<SocketThread> thread_;
    Url url_;
    // Socket thread only, from here on.
    GCancellable* cancellable_ = g_cancellable_new();
    SoupWebsocketConnection* connection_ = nullptr;
    bool started_ = false;
    std::deque<WebSocketMessage> inbox_;
    std::function<void(WebSocketReceive)> waiting_;
    bool pumping_ = false;
    std::string brokenBy_;
    bool ended_ = false;
    std::string endError_;
};

class SoupWebSocketSession final : public WebSocketSession {
public:
    explicit SoupWebSocketSession(std::weak_ptr<WebSocketDelegate> delegate)
        : shared_(std::make_shared<SocketThread>()) {
        shared_->delegate = std::move(delegate);
        std::promise<void> running;
        auto ready = running.get_future();
        thread_ = std::thread([shared = shared_, &running] { serve(shared, running); });
        ready.wait();
    }

    // Waits for the socket thread, which lingers at most closeGraceMs for close handshakes.
    ~SoupWebSocketSession() override {
        invalidateAndCancel();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    std::shared_ptr<WebSocketTask> webSocketTask(const Url& url) override {
        auto task = std::make_shared<SoupTask>(shared_, url);
        if (!shared_->invalidated.load())
            post(shared_->context, [shared = shared_, task] { shared->tasks.push_back(task); });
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
        post(shared_->context, [shared = shared_] { windDown(shared); });
    }

private:
    static void serve(const std::shared_ptr<SocketThread>& shared, std::promise<void>& running) {
        pthread_setname_np(pthread_self(), "qm.socket");
        // Owning the context from here on keeps every posted job on this thread.
        g_main_context_push_thread_default(shared->context);
        shared->id = std::this_thread::get_id();
        shared->loop = g_main_loop_new(shared->context, FALSE);
        shared->session = soup_session_new();
        running.set_value();
        g_main_loop_run(shared->loop);
        for (auto& task : shared->tasks)
            task->release();
        shared->tasks.clear();
        soup_session_abort(shared->session);
        g_object_unref(shared->session);
        shared->session = nullptr;
        g_main_loop_unref(shared->loop);
        shared->loop = nullptr;
        g_main_context_pop_thread_default(shared->context);
    }

    // Socket thread: closes what is open, waits a little for the handshakes, then ends the
    // loop.
    static void windDown(const std::shared_ptr<SocketThread>& shared) {
        for (auto& task : shared->tasks)
            task->close(SOUP_WEBSOCKET_CLOSE_GOING_AWAY);
        auto* state = new std::pair<std::shared_ptr<SocketThread>, guint>(shared, 0);
        GSource* timer = g_timeout_source_new(closePollMs);
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                auto& [shared, waited] =
                    *static_cast<std::pair<std::shared_ptr<SocketThread>, guint>*>(data);
                waited += closePollMs;
                bool allClosed = true;
                for (auto& task : shared->tasks)
                    allClosed = allClosed && task->closed();
                if (!allClosed && waited < closeGraceMs)
                    return G_SOURCE_CONTINUE;
                g_main_loop_quit(shared->loop);
                return G_SOURCE_REMOVE;
            },
            state,
            [](gpointer data) {
                delete static_cast<std::pair<std::shared_ptr<SocketThread>, guint>*>(data);
            });
        g_source_attach(timer, shared->context);
        g_source_unref(timer);
    }

    std::shared_ptr<SocketThread> shared_;
    std::thread thread_;
};

class SoupWebSocketFactory final : public WebSocketFactory {
public:
    std::shared_ptr<WebSocketSession>
    makeSession(std::weak_ptr<WebSocketDelegate> delegate) override {
        return std::make_shared<SoupWebSocketSession>(std::move(delegate));
    }
};

} // namespace

std::unique_ptr<WebSocketFactory> makeSoupWebSocketFactory() {
    return std::make_unique<SoupWebSocketFactory>();
}

} // namespace qm
