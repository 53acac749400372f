// Plain GETs on one libsoup 3 session. Each request has one deadline, wall-clock from
// get(): when it passes, the request is cancelled (name lookup, a wait in libsoup's queue
// for one of its connections per host, connecting, reading) and completes as timed out at
// once. The body is read in pieces up to the request's bound, and the rest is never read.
// Redirects are followed; no cache feature is ever added, so every request reaches the
// server and ignoreLocalCache needs nothing more.
#include "SoupHttpClient.h"

#include <libsoup/soup.h>

#include <algorithm>

#include "Queue.h"

namespace qm {
namespace {

constexpr size_t pieceBytes = 16 * 1024;

class SoupRequest : public HttpTask, public std::enable_shared_from_this<SoupRequest> {
public:
    SoupRequest(SoupMessage* message, size_t maxBody, std::function<void(HttpResult)> completion)
        : message_(message), cancellable_(g_cancellable_new()), maxBody_(maxBody),
          completion_(std::move(completion)) {}
    ~SoupRequest() override {
        if (stream_)
            g_object_unref(stream_);
        g_object_unref(cancellable_);
        g_object_unref(message_);
    }

    void start(SoupSession* session) {
        soup_session_send_async(session, message_, G_PRIORITY_DEFAULT, cancellable_, sent, hold());
    }
    void cancel() override {
        completion_ = nullptr;
        stop();
    }
    void expire() { finish({.error = httpTimedOut, .status = {}, .body = {}}); }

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
        if (!completion_)
            return;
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

    // Completes once: the first of the outcome, the deadline and cancel() wins.
    void finish(HttpResult result) {
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (!completion)
            return;
        stop();
        completion(std::move(result));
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
    std::function<void(HttpResult)> completion_;
};

} // namespace

SoupHttpClient::SoupHttpClient(MainQueue& main)
    : main_(main), session_(soup_session_new_with_options("timeout", 0, nullptr)) {}

SoupHttpClient::~SoupHttpClient() {
    for (auto& weak : pending_)
        if (auto request = weak.lock())
            request->cancel();
    soup_session_abort(session_);
    g_object_unref(session_);
}

std::shared_ptr<HttpTask> SoupHttpClient::get(const HttpRequest& request,
                                              std::function<void(HttpResult)> completion) {
    SoupMessage* message = soup_message_new(SOUP_METHOD_GET, request.url.absoluteString().c_str());
    if (!message) {
        completion(HttpResult{.error = "unsupported URL", .status = {}, .body = {}});
        return nullptr;
    }
    auto pending =
        std::make_shared<SoupRequest>(message, request.maxBodyBytes, std::move(completion));
    std::weak_ptr<SoupRequest> weak = pending;
    main_.after(request.timeoutSeconds > 0 ? request.timeoutSeconds : 60.0, [weak] {
        if (auto alive = weak.lock())
            alive->expire();
    });
    std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });
    pending_.push_back(pending);
    pending->start(session_);
    return pending;
}

} // namespace qm
