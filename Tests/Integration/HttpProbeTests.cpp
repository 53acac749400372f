// The probe of a server's manifest, on the real HTTP client against a libsoup server in
// this process, on 127.0.0.1 only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "AppModel.h"
#include "CapturedLog.h"
#include "Linux/LinuxPlatform.h"
#include "MainLoop.h"
#include "Queue.h"
#include "TempFolder.h"

namespace qm {
namespace {

struct Answer {
    int status;
    std::string body;
    std::string redirectTo;
};

// Serves a fixed answer per path and counts the requests that reached it.
class ManifestServer {
public:
    explicit ManifestServer(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, handle, this, nullptr);
        GInetAddress* loopback = g_inet_address_new_from_string("127.0.0.1");
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        GError* error = nullptr;
        listening_ = soup_server_listen(server_, address, SoupServerListenOptions(0), &error);
        if (error)
            g_error_free(error);
        g_object_unref(address);
        g_object_unref(loopback);
        GSList* uris = soup_server_get_uris(server_);
        if (uris)
            port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~ManifestServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }

    bool listening() const { return listening_ && port_ > 0; }
    std::string base(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int hits(const std::string& path) const {
        auto hit = hits_.find(path);
        return hit == hits_.end() ? 0 : hit->second;
    }
    const std::map<std::string, std::string>& lastHeaders() const { return lastHeaders_; }
    const std::string& lastMethod() const { return lastMethod_; }

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer data) {
        auto* self = static_cast<ManifestServer*>(data);
        ++self->hits_[path];
        self->lastMethod_ = soup_server_message_get_method(message);
        self->lastHeaders_.clear();
        soup_message_headers_foreach(
            soup_server_message_get_request_headers(message),
            [](const char* name, const char* value, gpointer headers) {
                (*static_cast<std::map<std::string, std::string>*>(headers))[name] = value;
            },
            &self->lastHeaders_);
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
        soup_server_message_set_response(message, "application/manifest+json", SOUP_MEMORY_COPY,
                                         answer->second.body.data(), answer->second.body.size());
    }

    std::map<std::string, Answer> answers_;
    SoupServer* server_;
    bool listening_ = false;
    int port_ = 0;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> lastHeaders_;
    std::string lastMethod_;
};

// A port on 127.0.0.1 that refuses connections: bound once, then closed.
int refusedPort() {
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

class HttpProbe : public ::testing::Test {
protected:
    void SetUp() override {
        AppModel::lastFailure = "";
        ASSERT_TRUE(server.listening());
    }

    // Probes `base` and turns the main loop until the completion ran.
    std::optional<bool> probe(const std::string& base) {
        auto url = Url::parse(base);
        if (!url)
            return std::nullopt;
        std::optional<bool> answered;
        AppModel::answers(platform, *url, [&](bool yes) { answered = yes; });
        mainloop::spinUntil([&] { return answered.has_value(); });
        return answered;
    }

    void expectFailure(const std::string& base, const std::string& message) {
        EXPECT_EQ(probe(base), false) << base;
        EXPECT_EQ(AppModel::lastFailure, message);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back(), "Quillmere: " + message);
    }

    ManifestServer server{{
        {"/x/manifest.webmanifest", {200, R"({"name": "Quillmere", "display": "fullscreen"})", ""}},
        {"/other/manifest.webmanifest", {200, R"({"name": "Mixer Pro"})", ""}},
        {"/lower/manifest.webmanifest", {200, R"({"name": "quillmere"})", ""}},
        {"/latin1/manifest.webmanifest", {200, "{\"name\": \"Quillmere \xe9t\xe9\"}", ""}},
        {"/empty/manifest.webmanifest", {200, "", ""}},
        {"/moved/manifest.webmanifest", {302, "", "/x/manifest.webmanifest"}},
        {"/broken/manifest.webmanifest", {500, "Quillmere", ""}},
    }};
    fakes::TempFolder folder;
    LinuxPlatform linux{{.settingsPath = folder.path() + "/settings.ini", .appFolder = {}}};
    fakes::CapturedLog log;
    Platform& real = linux.platform();
    Platform platform{real.main,     real.queues,     real.settings, real.device,
                      real.bundle,   real.files,      log,           real.http,
                      real.browsers, real.webSockets, real.audio};
};

TEST_F(HttpProbe, AcceptsTheManifestThatNamesQuillmere) {
    EXPECT_EQ(probe(server.base("/x/")), true);
    EXPECT_EQ(server.hits("/x/manifest.webmanifest"), 1);
    EXPECT_EQ(AppModel::lastFailure, "");
    EXPECT_TRUE(log.lines().empty());

    // A plain GET, with nothing that asks a cache; a second probe reaches the server too.
    EXPECT_EQ(server.lastMethod(), "GET");
    EXPECT_EQ(server.lastHeaders().count("Cache-Control"), 0u);
    EXPECT_EQ(server.lastHeaders().count("If-None-Match"), 0u);
    EXPECT_EQ(probe(server.base("/x/")), true);
    EXPECT_EQ(server.hits("/x/manifest.webmanifest"), 2);
}

TEST_F(HttpProbe, RejectsAnswersThatAreNotQuillmere) {
    for (const char* path : {"/other/", "/lower/", "/latin1/", "/empty/"}) {
        SCOPED_TRACE(path);
        std::string base = server.base(path);
        expectFailure(base, base + " answered, but it isn't Quillmere");
    }
    expectFailure(server.base("/nothing/"), server.base("/nothing/") + ": HTTP 404");
    expectFailure(server.base("/broken/"), server.base("/broken/") + ": HTTP 500");
    EXPECT_EQ(log.lines().size(), 6u);
}

TEST_F(HttpProbe, FollowsARedirectToAGoodManifest) {
    // The client follows the 302 as the platform's loader would, so the server answered.
    EXPECT_EQ(probe(server.base("/moved/")), true);
    EXPECT_EQ(server.hits("/moved/manifest.webmanifest"), 1);
    EXPECT_EQ(server.hits("/x/manifest.webmanifest"), 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HttpProbe, ReportsARefusedConnection) {
    std::string base = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/";
    expectFailure(base, base + ": Could not connect to 127.0.0.1: Connection refused");
}

TEST_F(HttpProbe, GivesUpOnASilentServerAfterThreeSeconds) {
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    double started = real.main.now();
    expectFailure(base, base + ": Socket I/O timed out");
    double took = real.main.now() - started;
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 9.0);
    close(silent);
}

} // namespace
} // namespace qm
