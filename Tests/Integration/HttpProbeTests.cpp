// The probe of a server's manifest, on the real HTTP client against a libsoup server in
// this process, on 127.0.0.1 only.
#include <gtest/gtest.h>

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

// `platform` comes last because its initialiser needs `linux` and the address of `log`, and
// `linux` needs the path of `folder`; members are built in the order of declaration and destroyed
// in reverse.
class HttpProbe : public ::testing::Test {
protected:
    // `lastFailure` is static and outlives each test, so it is cleared here; otherwise a message
    // from an earlier test could break the check for an empty one.
    void SetUp() override {
        AppModel::lastFailure = "";
        // A fatal failure in SetUp keeps the test body from running against a server without a
        // port.
        ASSERT_TRUE(server.listening());
    }

    // Probes `base` and turns the main loop until the completion ran.
    std::optional<bool> probe(const std::string& base) {
        auto url = Url::parse(base);
        if (!url)
            return std::nullopt;
        std::optional<bool> answered;
        AppModel::answers(platform, *url, [&](bool yes) { answered = yes; });
        // If the default bound of ten seconds passes first, `answered` stays empty, and an empty
        // optional equals neither true nor false, so either expectation fails.
        mainloop::spinUntil([&] { return answered.has_value(); });
        return answered;
    }

    // Checks a failure in three places: the result, the stored message and the newest log line,
    // which carries the same message after a prefix. The assertion before `back()` guards against
    // an empty log and leaves only this helper, not the calling test.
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
        {"/long/manifest.webmanifest", {200, "Quillmere" + std::string(1 << 20, ' '), ""}},
        {"/late/manifest.webmanifest", {200, std::string(64 * 1024, ' ') + "Quillmere", ""}},
        {"/cut/manifest.webmanifest",
         {200, "Quillmere" + std::string(64 * 1024 - 10, ' ') + "\u00e9 and more", ""}},
    }};
    fakes::TempFolder folder;
    LinuxPlatform linux{{.settingsPath = folder.path() + "/settings.ini", .appFolder = {}}};
    fakes::CapturedLog log;
    Platform platform = linux.platform().with({.log = &log});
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

// `/lower/` shows that case matters, and `/latin1/` holds the right name but also bytes that are
// not valid UTF-8. `/nothing/` has no entry in the table, hence the 404, and the body of
// `/broken/` names Quillmere, so there the status alone decides.
TEST_F(HttpProbe, RejectsAnswersThatAreNotQuillmere) {
    for (const char* path : {"/other/", "/lower/", "/latin1/", "/empty/"}) {
        SCOPED_TRACE(path);
        std::string base = server.base(path);
        expectFailure(base, base + " answered, but it isn't Quillmere");
    }
    expectFailure(server.base("/nothing/"), server.base("/nothing/") + ": HTTP 404");
    expectFailure(server.base("/broken/"), server.base("/broken/") + ": HTTP 500");
    // Four failures from the loop and two after it, one log line for each.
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

// The bound is 65536 bytes. In `/cut/` the name takes 9 bytes and the spaces 65526, so the
// two-byte character starts at offset 65535 and only its first byte lies within the bound. In
// `/late/` the name starts at offset 65536, the first byte beyond it.
TEST_F(HttpProbe, JudgesTheFirst64KibOfAManifest) {
    // The silent server and the real 3.0 s are in HttpDeadlineTests.
    EXPECT_EQ(probe(server.base("/long/")), true);
    EXPECT_EQ(probe(server.base("/cut/")), true) << "a character cut at the bound is dropped";
    std::string late = server.base("/late/");
    expectFailure(late, late + " answered, but it isn't Quillmere");
}

} // namespace
} // namespace qm
