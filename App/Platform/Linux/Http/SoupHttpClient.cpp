// Plain GETs on one libsoup 3 session on the client's own thread "qm.http": the session is
// made there with that thread's main context as its thread-default, and every request is
// started, read and stopped there. Each request has one deadline, wall-clock from get() on
// the main queue's clock: when it passes, the request completes as timed out at once and is
// cancelled on the client's thread (name lookup, a wait in libsoup's queue for one of its
// connections per host, connecting, reading). The body is read in pieces up to the
// request's bound, and the rest is never read. Redirects are followed; no cache feature is
// ever added, so every request reaches the server and ignoreLocalCache needs nothing more.
#include "SoupHttpClient.h"

#include <libsoup/soup.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "Core/HandOff.h"
#include "Queue.h"

namespace qm {

using Job = std::function<void()>;

namespace {

constexpr size_t pieceBytes = 16 * 1024;
// How long the client's end lets its cancelled requests close what they hold.
constexpr gint64 windDownMicros = 500 * 1000;

} // namespace

class SoupRequest;

// A request's handle. Its completion is taken by whoever ends the request first: the
// outcome on the client's thread, the deadline on the main queue, or cancel(). A completion
// already taken when cancel() comes still runs to its end.
class SoupTask : public HttpTask {
public:
    SoupTask(std::function<void(HttpResult)> completion, std::weak_ptr<HttpThread> thread)
        : completion_(std::move(completion)), thread_(std::move(thread)) {}

    // Before the task is shared with any other thread.
    void follow(std::weak_ptr<SoupRequest> request) { request_ = std::move(request); }

    void cancel() override {
        take();
        stopRequest();
    }
    void expire() {
        if (auto completion = take()) {
            stopRequest();
            completion({.error = httpTimedOut, .status = {}, .body = {}});
        }
    }
    std::function<void(HttpResult)> take() {
        std::lock_guard hold(lock_);
        return std::exchange(completion_, nullptr);
    }
    bool ended() const {
        std::lock_guard hold(lock_);
        return !completion_;
    }

private:
    void stopRequest();

    mutable std::mutex lock_;
    std::function<void(HttpResult)> completion_;
    std::weak_ptr<HttpThread> thread_;
    std::weak_ptr<SoupRequest> request_;
};

// The client's thread: its main context, thread-default there, with the session and the
// requests under way. Jobs may be posted from any thread until it winds down.
class HttpThread {
public:
    HttpThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}
    ~HttpThread() {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    HttpThread(const HttpThread&) = delete;
    HttpThread& operator=(const HttpThread&) = delete;

    // Dropped unrun once the thread winds down.
    void post(Job job) {
        std::lock_guard hold(lock_);
        if (accepting_)
            attach(std::move(job));
    }
    void start(std::shared_ptr<SoupRequest> request);
    // Runs the thread, on it, until end(); `ready` once its session can take requests.
    void serve(std::promise<void>& ready);
    // Takes no more jobs: the thread runs those already posted, cancels what is still under
    // way and ends.
    void end() {
        std::lock_guard hold(lock_);
        accepting_ = false;
        attach([this] { g_main_loop_quit(loop_); });
    }

private:
    void warmUp();

    // At the priority of libsoup's own sources, in the order posted.
    void attach(Job job) {
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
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
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::mutex lock_;
    bool accepting_ = true;
    // The client's thread only.
    SoupSession* session_ = nullptr;
    std::vector<std::weak_ptr<SoupRequest>> requests_;
};

// The request itself, on the client's thread only (made elsewhere, then handed over).
class SoupRequest : public std::enable_shared_from_this<SoupRequest> {
public:
    SoupRequest(SoupMessage* message, size_t maxBody, std::shared_ptr<SoupTask> task)
        : message_(message), cancellable_(g_cancellable_new()), maxBody_(maxBody),
          task_(std::move(task)) {}
    ~SoupRequest() {
        if (stream_)
            g_object_unref(stream_);
        g_object_unref(cancellable_);
        g_object_unref(message_);
    }
    SoupRequest(const SoupRequest&) = delete;
    SoupRequest& operator=(const SoupRequest&) = delete;

    void start(SoupSession* session) {
        soup_session_send_async(session, message_, G_PRIORITY_DEFAULT, cancellable_, sent, hold());
    }
    // Ends the request without its completion.
    void cancel() {
        task_->take();
        stop();
    }

    // Ends what is under way. The body stream must be closed for libsoup to give its
    // connection back; cancelled first, the close drops the connection instead of reading
    // the rest of a body nobody wants.
    void stop() {
        if (stopped_)
            return;
        stopped_ = true;
        if (!atEnd_)
            g_cancellable_cancel(cancellable_);
        if (stream_)
            g_input_stream_close_async(stream_, G_PRIORITY_DEFAULT, nullptr, closed, hold());
    }

private:
    // A strong reference carried through one asynchronous call.
    gpointer hold() { return new std::shared_ptr<SoupRequest>(shared_from_this()); }
    static std::shared_ptr<SoupRequest> release(gpointer data) {
        auto* held = static_cast<std::shared_ptr<SoupRequest>*>(data);
        std::shared_ptr<SoupRequest> self = std::move(*held);
        delete held;
        return self;
    }

    static void sent(GObject* session, GAsyncResult* outcome, gpointer data) {
        auto self = release(data);
        GError* error = nullptr;
        GInputStream* stream = soup_session_send_finish(SOUP_SESSION(session), outcome, &error);
        if (!stream) {
            self->fail(error);
            return;
        }
        self->stream_ = stream;
        self->status_ = static_cast<int>(soup_message_get_status(self->message_));
        self->readPiece();
    }

    void readPiece() {
        // Ended by its deadline or cancel(), whose stop() may still be on its way here.
        if (task_->ended()) {
            stop();
            return;
        }
        size_t want = pieceBytes;
        // One byte past the bound tells a body that goes on from one that ends there.
        if (maxBody_ > 0)
            want = std::min(want, maxBody_ + 1 - body_.size());
        g_input_stream_read_bytes_async(stream_, want, G_PRIORITY_DEFAULT, cancellable_, readDone,
                                        hold());
    }

    static void readDone(GObject* stream, GAsyncResult* outcome, gpointer data) {
        auto self = release(data);
        GError* error = nullptr;
        GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), outcome, &error);
        if (!piece) {
            self->fail(error);
            return;
        }
        gsize length = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(piece, &length));
        self->body_.append(bytes ? bytes : "", length);
        g_bytes_unref(piece);
        bool truncated = self->maxBody_ > 0 && self->body_.size() > self->maxBody_;
        self->atEnd_ = length == 0;
        if (length == 0 || truncated) {
            if (truncated)
                self->body_.resize(self->maxBody_);
            self->finish({.error = {},
                          .status = self->status_,
                          .body = std::move(self->body_),
                          .bodyTruncated = truncated});
            return;
        }
        self->readPiece();
    }

    void fail(GError* error) {
        std::string description = error ? error->message : "unknown error";
        g_clear_error(&error);
        finish({.error = description, .status = {}, .body = {}});
    }

    void finish(HttpResult result) {
        auto completion = task_->take();
        if (!completion)
            return;
        stop();
        completion(std::move(result));
    }

    static void closed(GObject* stream, GAsyncResult* outcome, gpointer data) {
        auto self = release(data);
        g_input_stream_close_finish(G_INPUT_STREAM(stream), outcome, nullptr);
    }

    SoupMessage* message_;
    GCancellable* cancellable_;
    GInputStream* stream_ = nullptr;
    size_t maxBody_;
    int status_ = 0;
    std::string body_;
    bool atEnd_ = false;
    bool stopped_ = false;
    // Held while the request is under way, so that a caller's weak hold on it stays good.
    std::shared_ptr<SoupTask> task_;
};

void SoupTask::stopRequest() {
    if (auto thread = thread_.lock())
        thread->post([request = request_] {
            if (auto alive = request.lock())
                alive->stop();
        });
}

void HttpThread::start(std::shared_ptr<SoupRequest> request) {
    post([this, request = std::move(request)] {
        std::erase_if(requests_, [](const auto& weak) { return weak.expired(); });
        requests_.push_back(request);
        request->start(session_);
    });
}

void HttpThread::serve(std::promise<void>& ready) {
    pthread_setname_np(pthread_self(), "qm.http");
    g_main_context_push_thread_default(context_);
    session_ = soup_session_new_with_options("timeout", 0, nullptr);
    warmUp();
    ready.set_value();
    g_main_loop_run(loop_);

    for (auto& weak : requests_)
        if (auto request = weak.lock())
            request->cancel();
    soup_session_abort(session_);
    // The cancelled requests' last callbacks (a close, a cancelled read) hold them; they come
    // at once, and are let run so that nothing is left half-closed.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context_);
    gint64 until = g_get_monotonic_time() + windDownMicros;
    auto underWay = [this] {
        return std::any_of(requests_.begin(), requests_.end(),
                           [](const auto& weak) { return !weak.expired(); });
    };
    while (underWay() && g_get_monotonic_time() < until)
        g_main_context_iteration(context_, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    requests_.clear();
    g_object_unref(session_);
    session_ = nullptr;
    g_main_context_pop_thread_default(context_);
}

// GLib 2.74 can deadlock when two threads register types at once: a class initialised on one
// waits for a type whose registration on the other waits for the class lock. So, while the
// thread that makes the client waits, one request to a server of this thread's own on
// 127.0.0.1 registers what a request uses here (libsoup's types, GIO's sockets, streams and
// resolvers, and the modules GIO loads for proxies and the network), and later requests
// register none while the main thread starts GTK and WebKit.
void HttpThread::warmUp() {
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
            soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
        },
        nullptr, nullptr);
    GSList* uris = nullptr;
    if (soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr))
        uris = soup_server_get_uris(server);
    if (uris) {
        char* address = g_uri_to_string(static_cast<GUri*>(uris->data));
        SoupMessage* message = soup_message_new(SOUP_METHOD_GET, address);
        g_free(address);
        GCancellable* cancellable = g_cancellable_new();
        bool done = false;
        soup_session_send_async(
            session_, message, G_PRIORITY_DEFAULT, cancellable,
            [](GObject* session, GAsyncResult* outcome, gpointer data) {
                if (GInputStream* body =
                        soup_session_send_finish(SOUP_SESSION(session), outcome, nullptr)) {
                    g_input_stream_close(body, nullptr, nullptr);
                    g_object_unref(body);
                }
                *static_cast<bool*>(data) = true;
            },
            &done);
        // Bounded, though a server in this thread answers at once.
        GSource* bound = g_timeout_source_new(1000);
        g_source_set_callback(
            bound,
            [](gpointer cancel) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(cancel));
                return G_SOURCE_REMOVE;
            },
            cancellable, nullptr);
        g_source_attach(bound, context_);
        while (!done)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(bound);
        g_source_unref(bound);
        g_object_unref(cancellable);
        g_object_unref(message);
        soup_session_abort(session_);
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    soup_server_disconnect(server);
    g_object_unref(server);
}

SoupHttpClient::SoupHttpClient(MainQueue& main)
    : main_(main), thread_(std::make_shared<HttpThread>()) {
    std::promise<void> ready;
    auto started = ready.get_future();
    worker_ = std::thread([thread = thread_, &ready] { thread->serve(ready); });
    started.wait();
}

SoupHttpClient::~SoupHttpClient() {
    thread_->end();
    worker_.join();
}

std::shared_ptr<HttpTask> SoupHttpClient::get(const HttpRequest& request,
                                              std::function<void(HttpResult)> completion) {
    SoupMessage* message = soup_message_new(SOUP_METHOD_GET, request.url.absoluteString().c_str());
    if (!message) {
        completion(HttpResult{.error = "unsupported URL", .status = {}, .body = {}});
        return nullptr;
    }
    auto task = std::make_shared<SoupTask>(std::move(completion), thread_);
    auto pending = std::make_shared<SoupRequest>(message, request.maxBodyBytes, task);
    task->follow(pending);
    std::weak_ptr<SoupTask> weak = task;
    main_.after(request.timeoutSeconds > 0 ? request.timeoutSeconds : 60.0, [weak] {
        if (auto alive = weak.lock())
            alive->expire();
    });
    thread_->start(std::move(pending));
    return task;
}

} // namespace qm
