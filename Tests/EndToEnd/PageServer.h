#pragma once
// The mixing server of an end-to-end test, in the test process on 127.0.0.1 and a port of
// the kernel's choice: the manifest, a page whose script reports back, and the order of
// every request that reached it. It answers on the default main context.
#include <libsoup/soup.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::endtoend {

class PageServer {
public:
    // The page's colour, easy to find in a screenshot.
    static constexpr unsigned char pageRed = 0xd0, pageGreen = 0x20, pageBlue = 0xc0;

    // A page that starts the monitor stream (/monitor) as soon as it runs, when `startsAudio`;
    // with `linkTo`, all of it is one link to that URL (a click anywhere follows it).
    explicit PageServer(bool startsAudio = false, std::string linkTo = {})
        : startsAudio_(startsAudio), linkTo_(std::move(linkTo)) {
        listen(0);
    }
    ~PageServer() { stop(); }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::vector<std::string>& requests() const { return requests_; }
    // Monitor streams opened, and the close code of each one that has closed (in order).
    int streamsOpened() const { return streamsOpened_; }
    const std::vector<int>& closeCodes() const { return closeCodes_; }
    int hits(const std::string& path) const {
        return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
    }
    // Answers again, on the port it had.
    void resume() {
        if (!server_)
            listen(port_);
    }
    // Stops answering: the port refuses connections from now on.
    void stop() {
        if (!server_)
            return;
        soup_server_disconnect(server_);
        g_object_unref(server_);
        server_ = nullptr;
    }

private:
    void listen(int port) {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, handle, this, nullptr);
        soup_server_add_websocket_handler(server_, "/monitor", nullptr, nullptr, stream, this,
                                          nullptr);
        GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
        GSocketAddress* where = g_inet_socket_address_new(loopback, port);
        soup_server_listen(server_, where, SoupServerListenOptions(0), nullptr);
        g_object_unref(where);
        g_object_unref(loopback);
        GSList* uris = soup_server_get_uris(server_);
        if (uris)
            port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }

    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        self->requests_.push_back(path);
        std::string p = path;
        std::string body, type = "text/plain";
        if (p == "/manifest.webmanifest") {
            body = R"({"name": "Quillmere", "short_name": "Quillmere"})";
            type = "application/manifest+json";
        } else if (p == "/") {
            type = "text/html";
            body = page(self->startsAudio_, self->linkTo_);
        } else if (p == "/ran" || p == "/ping") {
            body = "ok";
        } else {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, type.c_str(), SOUP_MEMORY_COPY, body.data(),
                                         body.size());
    }

    // A monitor stream that sends its header and then waits, keeping what the client closes
    // with.
    static void stream(SoupServer*, SoupServerMessage*, const char*,
                       SoupWebsocketConnection* connection, gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        ++self->streamsOpened_;
        g_object_ref(connection);
        soup_websocket_connection_send_text(connection, R"({"rate":48000,"bits":16,"src":"tone"})");
        g_signal_connect(
            connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer data) {
                auto* self = static_cast<PageServer*>(data);
                self->closeCodes_.push_back(soup_websocket_connection_get_close_code(c));
                g_object_unref(c);
            }),
            self);
    }

    // Reports that its script ran, then checks every 300 ms that its server still answers and
    // reloads itself once it does not, as a mixing page does when its server goes away.
    static std::string page(bool startsAudio, const std::string& linkTo) {
        char colour[16];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", pageRed, pageGreen, pageBlue);
        return std::string("<!doctype html><html><head><title>Test desk</title></head>"
                           "<body style=\"margin:0;background:") +
               colour +
               ";color:white;font:32px sans-serif\"><p style=\"padding:40px\">Test mixing "
               "page</p>" +
               (linkTo.empty()
                    ? std::string()
                    : "<a href=\"" + linkTo + "\" style=\"position:fixed;inset:0\"></a>") +
               "<script>"
               "fetch('/ran');" +
               (startsAudio ? std::string("window.webkit.messageHandlers.qmAudio.postMessage("
                                          "{cmd: 'start', path: 'monitor'});")
                            : std::string()) +
               "setInterval(() => fetch('/ping').catch(() => location.reload()), 300);"
               "</script></body></html>";
    }

    const bool startsAudio_;
    const std::string linkTo_;
    SoupServer* server_ = nullptr;
    int port_ = 0;
    int streamsOpened_ = 0;
    std::vector<int> closeCodes_;
    std::vector<std::string> requests_;
};

} // namespace qm::endtoend
