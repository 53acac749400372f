// Plain GETs on libsoup 3 sessions, one session per timeout value since libsoup's I/O
// timeout belongs to the session; it runs out when connecting or waiting for bytes stalls
// that long. Redirects are followed; no cache feature is ever added, so every request
// reaches the server and ignoreLocalCache needs nothing more. Leaves out cancelling.
#include "SoupHttpClient.h"

#include <libsoup/soup.h>

#include <cmath>
#include <memory>

namespace qm {
namespace {

struct Pending {
    std::function<void(HttpResult)> completion;
};

void finished(GObject* source, GAsyncResult* outcome, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    SoupSession* session = SOUP_SESSION(source);
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read_finish(session, outcome, &error);
    SoupMessage* message = soup_session_get_async_result_message(session, outcome);
    HttpResult result;
    if (error) {
        result.error = error->message;
        g_error_free(error);
    } else {
        result.status = static_cast<int>(soup_message_get_status(message));
        gsize length = 0;
        const char* bytes = body ? static_cast<const char*>(g_bytes_get_data(body, &length)) : "";
        result.body = std::string(bytes ? bytes : "", length);
    }
    if (body)
        g_bytes_unref(body);
    pending->completion(std::move(result));
}

} // namespace

SoupHttpClient::~SoupHttpClient() {
    for (auto& [timeout, session] : sessions_)
        g_object_unref(session);
}

SoupSession* SoupHttpClient::session(unsigned timeoutSeconds) {
    auto known = sessions_.find(timeoutSeconds);
    if (known != sessions_.end())
        return known->second;
    SoupSession* session = soup_session_new_with_options("timeout", timeoutSeconds, nullptr);
    sessions_.emplace(timeoutSeconds, session);
    return session;
}

void SoupHttpClient::get(const HttpRequest& request, std::function<void(HttpResult)> completion) {
    SoupMessage* message = soup_message_new(SOUP_METHOD_GET, request.url.absoluteString().c_str());
    if (!message) {
        completion(HttpResult{.error = "unsupported URL", .status = {}, .body = {}});
        return;
    }
    // The session's timeout counts whole seconds; a part of one rounds up.
    double seconds = request.timeoutSeconds > 0 ? request.timeoutSeconds : 60.0;
    unsigned timeout = static_cast<unsigned>(std::ceil(seconds));
    soup_session_send_and_read_async(session(timeout), message, G_PRIORITY_DEFAULT, nullptr,
                                     finished, new Pending{std::move(completion)});
    g_object_unref(message);
}

} // namespace qm
