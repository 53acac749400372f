// The built program started as a user would, on an X display of its own with an empty home
// and a mixing server of the test's own on 127.0.0.1: what it asks of the server, what it
// stores, what it shows (each scenario saves a screenshot under screenshots/e2e-*.png).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "Integration/MainLoop.h"
#include "Integration/ManifestServer.h"
#include "PageServer.h"

namespace qm::endtoend {
namespace {

using mainloop::spinUntil;

constexpr double patience = 60; // seconds for WebKit's first start on a busy machine

double pageShare(const std::string& png) {
    return share(png, PageServer::pageRed, PageServer::pageGreen, PageServer::pageBlue);
}

std::string pcSettings(const std::string& address) {
    return "[settings]\nqmMode=pc\nqmAddress=" + address + "\n";
}

size_t firstIndex(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) - list.begin();
}

class AppEndToEnd : public EndToEndTest {
protected:
    bool pageRan() {
        return spinUntil([&] { return server.hits("/ran") > 0 || !running(); }, patience) &&
               server.hits("/ran") > 0;
    }
    PageServer server;
};

TEST_F(AppEndToEnd, StoredAddressIsProbedThenItsPageRuns) {
    writeSettings(pcSettings(server.address()));
    start(desk);
    ASSERT_TRUE(pageRan()) << appErrors();
    const auto& requests = server.requests();
    EXPECT_EQ(requests.front(), "/manifest.webmanifest");
    EXPECT_LT(firstIndex(requests, "/manifest.webmanifest"), firstIndex(requests, "/"));
    EXPECT_GT(pageShare(screenshot("pc-page-desk")), 0.5) << "the page fills the window";
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(readSettings(), pcSettings(server.address())) << "nothing lost, nothing added";
}

TEST_F(AppEndToEnd, ServerThatStopsBringsBackTheConnectScreen) {
    writeSettings(pcSettings(server.address()));
    start(phone);
    ASSERT_TRUE(pageRan()) << appErrors();
    EXPECT_GT(pageShare(screenshot("pc-page-phone")), 0.5);
    server.stop();
    // The page reloads once its server stops answering; the load fails and the app goes back
    // to its connect screen.
    std::string shot;
    bool connectScreen = spinUntil(
        [&] {
            shot = screenshot("lost-connect-phone");
            return pageShare(shot) < 0.01;
        },
        patience);
    EXPECT_TRUE(connectScreen) << "the page is still shown";
    EXPECT_TRUE(running()) << appErrors();
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(readSettings().find("qmAddress=" + server.address()), std::string::npos)
        << "the last address is kept";
}

TEST_F(AppEndToEnd, ModeAndAddressOnTheCommandLineConnectAndAreStored) {
    start(phone, {.arguments = {"--mode", "pc", server.address()}});
    ASSERT_TRUE(pageRan()) << appErrors();
    screenshot("command-line-pc-phone");
    EXPECT_EQ(stop(), 0);
    std::string settings = readSettings();
    EXPECT_NE(settings.find("qmMode=pc"), std::string::npos) << settings;
    EXPECT_NE(settings.find("qmAddress=" + server.address()), std::string::npos) << settings;
}

TEST_F(AppEndToEnd, SecondStartHandsItsAddressToTheRunningProgram) {
    startSessionBus();
    writeSettings(pcSettings("127.0.0.1:" + std::to_string(mainloop::refusedPort())));
    start(desk);
    screenshot("second-start-before-desk");
    ASSERT_TRUE(running()) << appErrors();
    EXPECT_EQ(startAgain({server.address()}), 0) << "the second start ends at once";
    ASSERT_TRUE(pageRan()) << appErrors();
    screenshot("second-start-after-desk");
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(readSettings().find("qmAddress=" + server.address()), std::string::npos);
}

struct DemoCase {
    const char* name;
    std::string settings;
    std::vector<std::string> arguments;
};

// With no network at all (a namespace where not even lo is up for the page): the demo page
// is the app's own.
TEST_F(AppEndToEnd, DemoShowsItsPageWithNoNetwork) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    const DemoCase cases[] = {
        {"stored", "[settings]\nqmMode=demo\n", {}},
        {"flag", "", {"--mode", "demo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.settings.empty())
            writeSettings(c.settings);
        start(phone, {.arguments = c.arguments, .privateNetwork = true});
        std::string shot = screenshot(std::string("demo-") + c.name + "-phone");
        EXPECT_TRUE(running()) << appErrors();
        EXPECT_EQ(stop(), 0);
        EXPECT_NE(readSettings().find("qmMode=demo"), std::string::npos);
        EXPECT_EQ(server.requests().size(), 0u);
    }
}

// A fresh start on a machine with nothing stored: direct mode, the embedded engine's page on
// 127.0.0.1:8080 of a network namespace of its own. Ending the program while the engine
// thread runs ends it cleanly.
TEST_F(AppEndToEnd, FreshStartInDirectModeShowsTheEnginePage) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    start(desk, {.privateNetwork = true});
    std::string inside = "/proc/" + std::to_string(pid()) + "/ns/net";
    bool answers = spinUntil(
        [&] {
            return runToEnd({"nsenter", "--net=" + inside, "curl", "-sf", "-o", "/dev/null",
                             "http://127.0.0.1:8080/manifest.webmanifest"}) == 0 ||
                   !running();
        },
        patience);
    ASSERT_TRUE(answers && running()) << appErrors();
    screenshot("direct-engine-desk");
    EXPECT_TRUE(running()) << appErrors();
    EXPECT_EQ(stop(), 0) << "no crash at exit while the engine runs\n" << appErrors();
    EXPECT_EQ(readSettings().find("qmMode"), std::string::npos) << "the default is not stored";
}

} // namespace
} // namespace qm::endtoend
