// Each client gets its own walk through the script, driven by one-shot timeout sources on
// the server thread's context; a step due in the past is sent at once.
#include "PcmStreamServer.h"

#include "Audio/MonotonicClock.h"

#include <glib.h>
#include <libsoup/soup.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

namespace qm::testing {

// Chunk i is aimed at i times the interval plus its jitter, then raised to the time of the chunk
// before if it would come earlier. With an interval of 10 ms and jitters of -3, +12 and -5 ms, the
// raw times -3, 22 and 15 become 0, 22 and 22.
std::vector<StreamStep> pacedStream(const std::string& header,
                                    const std::vector<std::string>& chunks, int64_t intervalNs,
                                    int64_t jitterNs, unsigned seed) {
    std::vector<StreamStep> steps{{StreamStep::Kind::text, header, 0}};
    // The fixed seed repeats the same jitter on each run, so a timing failure can be reproduced.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> jitter(-jitterNs, jitterNs);
    int64_t last = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // The interval is multiplied by the index rather than added to the last time, so jitter
        // does not pile up over a long stream.
        int64_t at = static_cast<int64_t>(i) * intervalNs + (jitterNs ? jitter(random) : 0);
        last = std::max(last, at);
        steps.push_back({StreamStep::Kind::binary, chunks[i], last});
    }
    return steps;
}

namespace {

// One client's progress through the script. All its pointers are borrowed: the script, counter,
// mutex and list belong to the PcmStreamServer, and the connection is kept alive by the reference
// in `State::clients`.
struct Walk {
    const std::vector<StreamStep>* script;
    SoupWebsocketConnection* client;
    // Microseconds, as `g_get_monotonic_time` gives them, whereas the script's `atNs` is in
    // nanoseconds.
    gint64 openedUs;
    size_t next = 0;
    std::atomic<int>* sent;
    std::mutex* mutex;
    std::vector<int64_t>* sentAtNs; // under `mutex`
};

// Declared ahead because `step` and `schedule` call each other.
void schedule(Walk* walk);

// The suffix is tested before the `/api/` prefix, so a path under `/api/` that ends in `.js` is
// still served as a script. Whatever matches nothing is HTML.
const char* contentType(const std::string& path) {
    auto endsWith = [&](const char* tail) { return path.ends_with(tail); };
    if (endsWith(".js"))
        return "text/javascript";
    if (endsWith(".css"))
        return "text/css";
    if (endsWith(".svg"))
        return "image/svg+xml";
    if (endsWith(".json") || path.starts_with("/api/"))
        return "application/json";
    return "text/html";
}

} // namespace

// Lives on the stack of `serve()`, so `state_` is valid only while that function runs. Each entry
// in `clients` holds a reference that `serve()` releases at the end.
struct PcmStreamServer::State {
    SoupServer* server = nullptr;
    std::vector<SoupWebsocketConnection*> clients;
    // Freed with the server, so that a walk cut short by the end of the test is freed too.
    std::vector<std::unique_ptr<Walk>> walks;
};

namespace {

// Sends one step and arms a timer for the next. The index moves on before the state is checked, so
// once the connection is no longer open the remaining steps are passed over, neither counted nor
// given a time.
gboolean step(gpointer data) {
    auto* walk = static_cast<Walk*>(data);
    const StreamStep& s = (*walk->script)[walk->next++];
    if (soup_websocket_connection_get_state(walk->client) == SOUP_WEBSOCKET_STATE_OPEN) {
        switch (s.kind) {
        case StreamStep::Kind::text:
            // Text goes out as a C string and so ends at the first zero byte; binary data carries
            // its size.
            soup_websocket_connection_send_text(walk->client, s.data.c_str());
            break;
        case StreamStep::Kind::binary:
            soup_websocket_connection_send_binary(walk->client, s.data.data(), s.data.size());
            break;
        case StreamStep::Kind::close:
            soup_websocket_connection_close(walk->client, static_cast<gushort>(s.closeCode),
                                            nullptr);
            break;
        case StreamStep::Kind::breakOff:
            // Closes the stream underneath the WebSocket without sending a close frame, so the
            // client sees the connection break.
            g_io_stream_close(soup_websocket_connection_get_io_stream(walk->client), nullptr,
                              nullptr);
            break;
        }
        const int64_t at = monotonicNs();
        {
            // The time is stored before the counter rises. With a single client, a test that waits
            // for `stepsSent()` to reach n therefore finds n times in `sentAtNs()`.
            std::lock_guard lock(*walk->mutex);
            walk->sentAtNs->push_back(at);
        }
        walk->sent->fetch_add(1);
    }
    if (walk->next < walk->script->size())
        schedule(walk);
    // Each source serves one step; `schedule` has already attached a new one if any step is left.
    return G_SOURCE_REMOVE;
}

// The due time is counted from the opening, not from the previous step, so one late step does not
// delay those after it. `next` must be a valid index, which both callers check first.
void schedule(Walk* walk) {
    gint64 dueUs = walk->openedUs + (*walk->script)[walk->next].atNs / 1000;
    gint64 waitUs = std::max<gint64>(0, dueUs - g_get_monotonic_time());
    // Rounded up to whole milliseconds so that the timer does not fire before the due time: 1500
    // us becomes 2 ms, where plain division would give 1.
    GSource* timer = g_timeout_source_new(static_cast<guint>((waitUs + 999) / 1000));
    // An overdue step uses an idle source, whose lower default priority lets pending socket events
    // on this context go first.
    if (waitUs == 0) {
        g_source_unref(timer);
        timer = g_idle_source_new();
    }
    g_source_set_callback(timer, step, walk, nullptr);
    // `schedule` runs only on the server thread, so this is the context that `serve()` pushed. The
    // context takes its own reference to the source, which is why ours is dropped next.
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
}

} // namespace

PcmStreamServer::PcmStreamServer(std::vector<StreamStep> script,
                                 std::map<std::string, std::string> pages,
                                 std::string tlsCertificate)
    : script_(std::move(script)), pages_(std::move(pages)),
      tlsCertificate_(std::move(tlsCertificate)) {
    // Started in the body, not in the initialiser list, because `port_`, `ready_` and other
    // members the thread uses are declared after `thread_` and must exist first.
    thread_ = std::thread([this] { serve(); });
    // Waits until `serve()` has stored the port, context and loop, which the destructor and the
    // URL methods rely on. A failed start also sets `ready_`, so this ends and `listening()`
    // returns false.
    while (!ready_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PcmStreamServer::~PcmStreamServer() {
    // The serving thread frees its context as soon as the quit has run there, which may be
    // before the invoke that queued it has returned here: held until the thread is gone.
    GMainContext* context = g_main_context_ref(static_cast<GMainContext*>(context_));
    g_main_context_invoke(
        context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // The members must outlive `serve()`, which uses them until its teardown is done.
    thread_.join();
    g_main_context_unref(context);
}

std::string PcmStreamServer::url() const {
    return (tlsCertificate_.empty() ? "ws://127.0.0.1:" : "wss://127.0.0.1:") +
           std::to_string(port_.load()) + "/monitor";
}

std::string PcmStreamServer::pageUrl(const std::string& path) const {
    return (tlsCertificate_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") +
           std::to_string(port_.load()) + path;
}

std::vector<std::string> PcmStreamServer::receivedTexts() const {
    // The server thread may append at any moment, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return receivedTexts_;
}

std::vector<int64_t> PcmStreamServer::sentAtNs() const {
    std::lock_guard lock(mutex_);
    return sentAtNs_;
}

std::vector<std::string> PcmStreamServer::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

// Runs the server's whole life on its own thread: it builds the context, registers the handlers,
// listens, signals `ready_`, turns the loop until the destructor quits it, then takes everything
// down.
void PcmStreamServer::serve() {
    pthread_setname_np(pthread_self(), "qm.testserver");
    GMainContext* context = g_main_context_new();
    // Has to come before the server listens: libsoup attaches its sources to the thread's default
    // context, and without this they would land on the global one that the test turns.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    context_ = context;
    loop_ = loop;
    State state;
    state_ = &state;
    GTlsCertificate* certificate =
        tlsCertificate_.empty() ? nullptr
                                : g_tls_certificate_new_from_file(tlsCertificate_.c_str(), nullptr);
    state.server = certificate ? soup_server_new("tls-certificate", certificate, nullptr)
                               : soup_server_new(nullptr, nullptr);
    // Remembers whether the file loaded, since our reference is dropped next. With a certificate
    // path that could not be loaded, the server does not listen at all and the port stays 0.
    const bool certified = certificate != nullptr;
    if (certificate)
        g_object_unref(certificate);
    soup_server_add_websocket_handler(
        state.server, "/monitor", nullptr, nullptr,
        [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* client,
           gpointer data) {
            auto* self = static_cast<PcmStreamServer*>(data);
            self->connections_.fetch_add(1);
            // These values are shared by all connections and reset for each new one, so they
            // describe a single client only if clients come one after another.
            self->stepsSent_.store(0);
            self->clientCloseCode_.store(0);
            // The extra reference keeps the connection valid for its walk, which holds just a raw
            // pointer, until `serve()` releases it.
            self->state_->clients.push_back(SOUP_WEBSOCKET_CONNECTION(g_object_ref(client)));
            g_signal_connect(
                client, "message",
                G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* message, gpointer d) {
                    if (type != SOUP_WEBSOCKET_DATA_TEXT)
                        return;
                    auto* server = static_cast<PcmStreamServer*>(d);
                    gsize size = 0;
                    const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
                    std::lock_guard lock(server->mutex_);
                    server->receivedTexts_.emplace_back(data, size);
                }),
                self);
            g_signal_connect(client, "closed",
                             G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
                                 static_cast<PcmStreamServer*>(d)->clientCloseCode_.store(
                                     soup_websocket_connection_get_close_code(c));
                             }),
                             self);
            // `step` reads an element before it checks the length, so an empty script must not be
            // scheduled. Such a client stays connected and its messages are still recorded.
            if (self->script_.empty())
                return;
            {
                std::lock_guard lock(self->mutex_);
                self->sentAtNs_.clear();
            }
            // Held through a `unique_ptr` so that the walk keeps its address when the vector
            // grows; a pending timer has a raw pointer to it.
            self->state_->walks.push_back(
                std::make_unique<Walk>(Walk{&self->script_, client, g_get_monotonic_time(), 0,
                                            &self->stepsSent_, &self->mutex_, &self->sentAtNs_}));
            schedule(self->state_->walks.back().get());
        },
        this, nullptr);
    soup_server_add_handler(
        state.server, nullptr,
        [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
            auto* self = static_cast<PcmStreamServer*>(data);
            // A POST is recorded whatever its path, and answered with 204 before any page is
            // looked up.
            if (std::string(soup_server_message_get_method(message)) == "POST") {
                SoupMessageBody* body = soup_server_message_get_request_body(message);
                std::lock_guard lock(self->mutex_);
                // An empty body may have a null `data`, from which a string must not be built.
                self->posted_.emplace_back(body->data ? body->data : "", body->length);
                soup_server_message_set_status(message, 204, nullptr);
                return;
            }
            auto page = self->pages_.find(path);
            if (page == self->pages_.end()) {
                soup_server_message_set_status(message, 404, nullptr);
                return;
            }
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, contentType(path), SOUP_MEMORY_COPY,
                                             page->second.data(), page->second.size());
        },
        this, nullptr);
    GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    const auto listening =
        tlsCertificate_.empty() ? SoupServerListenOptions(0) : SOUP_SERVER_LISTEN_HTTPS;
    if ((tlsCertificate_.empty() || certified) &&
        soup_server_listen(state.server, address, listening, nullptr)) {
        GSList* uris = soup_server_get_uris(state.server);
        if (uris)
            port_.store(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    g_object_unref(address);
    g_object_unref(loopback);
    // Set after the attempt to listen, successful or not, because the constructor waits for it.
    ready_.store(true);
    g_main_loop_run(loop);
    // The signal handlers carry `this`, so they are removed first; closing the connections below
    // then no longer changes `clientCloseCode_`.
    for (SoupWebsocketConnection* client : state.clients) {
        g_signal_handlers_disconnect_by_data(client, this);
        g_object_unref(client);
    }
    soup_server_disconnect(state.server);
    g_object_unref(state.server);
    g_main_loop_unref(loop);
    // The pop must match the push above and happen on this thread. The walks in `state` are freed
    // only on return, when the loop has ended and no timer runs any more.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

} // namespace qm::testing
