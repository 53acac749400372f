/*
 * Hands out canned HTTP answers and records what was asked for. The constructor opens the
 * listening socket, and from then on `handle` runs for a request whenever the main context is
 * turned: it updates the counts and the stored method and headers, then looks the path up in
 * `answers_`. The accessors read those same members without a lock, so they belong on the thread
 * that turns the context. `refusedPort` stands apart and serves tests that need a connection to
 * fail.
 */
#pragma once
// A libsoup server in the test process on one loopback address and a port of the kernel's
// choice: a fixed answer per path (404 for any other), counting the requests that reach it.
// It answers on the default main context, so the test must turn that context.
#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace qm::mainloop {

// A port on 127.0.0.1 that refuses connections: bound once, then closed.
inline int refusedPort() {
    // The zeroed address asks for port 0, so the kernel picks a free one and `getsockname` reads
    // it back. The socket never listens, and after the close a connection is refused for as long
    // as no other socket takes the port.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// A non-empty `redirectTo` turns the answer into a redirect with `status` as its code; `body` and
// `contentType` are then ignored.
struct Answer {
    int status;
    std::string body;
    std::string redirectTo;
    std::string contentType = "application/manifest+json";
};

class ManifestServer {
public:
    explicit ManifestServer(std::map<std::string, Answer> answers,
                            const std::string& host = "127.0.0.1")
        : answers_(std::move(answers)), host_(host) {
        server_ = soup_server_new(nullptr, nullptr);
        // The null path makes `handle` the default handler for the whole server. It gets `this` as
        // a raw pointer, so the object must stay at its address while the server runs.
        soup_server_add_handler(server_, nullptr, handle, this, nullptr);
        GInetAddress* loopback = g_inet_address_new_from_string(host.c_str());
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        GError* error = nullptr;
        // A failure is reported only through `listening()`: the error is freed and `port_` stays
        // 0.
        listening_ = soup_server_listen(server_, address, SoupServerListenOptions(0), &error);
        if (error)
            g_error_free(error);
        g_object_unref(address);
        g_object_unref(loopback);
        // The port was requested as 0, so the real one has to be read from the server's own URIs.
        // The caller owns both the list and its elements.
        GSList* uris = soup_server_get_uris(server_);
        if (uris)
            port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~ManifestServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }

    int port() const { return port_; }
    bool listening() const { return listening_ && port_ > 0; }
    // `path` must begin with a slash, because it follows the port number directly.
    std::string base(const std::string& path) const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }
    // Looks up with `find`, so asking about an unrequested path yields 0 without adding an entry.
    int hits(const std::string& path) const {
        auto hit = hits_.find(path);
        return hit == hits_.end() ? 0 : hit->second;
    }
    // Every request that reached it, on any path.
    int requests() const {
        int all = 0;
        for (const auto& [path, count] : hits_)
            all += count;
        return all;
    }
    const std::map<std::string, std::string>& lastHeaders() const { return lastHeaders_; }
    // The headers of the last request for `path` (none if it was never asked for).
    std::map<std::string, std::string> headersOf(const std::string& path) const {
        auto found = headersByPath_.find(path);
        return found == headersByPath_.end() ? std::map<std::string, std::string>{} : found->second;
    }
    const std::string& lastMethod() const { return lastMethod_; }

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer data) {
        auto* self = static_cast<ManifestServer*>(data);
        // Counted before the lookup, so requests that end in a 404 or a redirect count too.
        ++self->hits_[path];
        self->lastMethod_ = soup_server_message_get_method(message);
        // Without this, headers sent only by an earlier request would still appear. When a name is
        // repeated within one request, the last value wins.
        self->lastHeaders_.clear();
        soup_message_headers_foreach(
            soup_server_message_get_request_headers(message),
            [](const char* name, const char* value, gpointer headers) {
                (*static_cast<std::map<std::string, std::string>*>(headers))[name] = value;
            },
            &self->lastHeaders_);
        // A copy per path, so that a later request for another path, such as a redirect's target,
        // leaves it intact.
        self->headersByPath_[path] = self->lastHeaders_;
        auto answer = self->answers_.find(path);
        if (answer == self->answers_.end()) {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        if (!answer->second.redirectTo.empty()) {
            soup_server_message_set_redirect(message, answer->second.status,
                                             answer->second.redirectTo.c_str());
            return;
        }
        soup_server_message_set_status(message, answer->second.status, nullptr);
        // libsoup copies the body, and the explicit size lets it hold zero bytes.
        soup_server_message_set_response(message, answer->second.contentType.c_str(),
                                         SOUP_MEMORY_COPY, answer->second.body.data(),
                                         answer->second.body.size());
    }

    std::map<std::string, Answer> answers_;
    std::string host_;
    SoupServer* server_;
    bool listening_ = false;
    int port_ = 0;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> lastHeaders_;
    std::map<std::string, std::map<std::string, std::string>> headersByPath_;
    std::string lastMethod_;
};

} // namespace qm::mainloop
