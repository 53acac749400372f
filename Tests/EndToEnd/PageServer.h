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

    PageServer() { listen(0); }
    ~PageServer() { stop(); }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::vector<std::string>& requests() const { return requests_; }
    int hits(const std::string& path) const {
        return static_cast<int>(std::count(requests_.begin(), requests_.end(), path));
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
            body = page();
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

    // Reports that its script ran, then checks every 300 ms that its server still answers and
    // reloads itself once it does not, as a mixing page does when its server goes away.
    static std::string page() {
        char colour[16];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", pageRed, pageGreen, pageBlue);
        return std::string("<!doctype html><html><head><title>Test desk</title></head>"
                           "<body style=\"margin:0;background:") +
               colour +
               ";color:white;font:32px sans-serif\"><p style=\"padding:40px\">Test mixing "
               "page</p><script>"
               "fetch('/ran');"
               "setInterval(() => fetch('/ping').catch(() => location.reload()), 300);"
               "</script></body></html>";
    }

    SoupServer* server_ = nullptr;
    int port_ = 0;
    std::vector<std::string> requests_;
};

} // namespace qm::endtoend
