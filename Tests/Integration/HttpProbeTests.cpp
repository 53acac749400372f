// The probe of a server's manifest, on the real HTTP client against a libsoup server in
// this process, on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "AppModel.h"
#include "CapturedLog.h"
#include "Linux/LinuxPlatform.h"
#include "MainLoop.h"
#include "ManifestServer.h"
#include "Queue.h"
#include "TempFolder.h"

namespace qm {
namespace {

using mainloop::ManifestServer;
using mainloop::refusedPort;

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
                      real.browsers, real.webSockets, real.audio,    real.camera};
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
