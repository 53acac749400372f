// The built program started as a user would, on an X display of its own with an empty home
// and a mixing server of the test's own on 127.0.0.1: what it asks of the server, what it
// stores, what it shows (each scenario saves a screenshot under screenshots/e2e-*.png).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Activation.h"
#include "EndToEnd.h"
#include "Integration/ManifestServer.h" // refusedPort
#include "PageServer.h"

namespace qm::endtoend {
namespace {

constexpr double patience = 60; // seconds for WebKit's first start on a busy machine

double pageShare(const std::string& png) {
    return share(png, PageServer::pageRed, PageServer::pageGreen, PageServer::pageBlue);
}

// The page fills most of the window in a screenshot `shoot` takes, again until it does: the
// page's script may run a moment before its first frame reaches the screen.
bool pageFillsTheWindow(const std::function<std::string()>& shoot) {
    return waitUntil([&] { return pageShare(shoot()) > 0.5; }, patience);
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
        return waitUntil([&] { return server.hits("/ran") > 0 || !running(); }, patience) &&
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
    EXPECT_TRUE(pageFillsTheWindow([&] { return screenshot("pc-page-desk"); }));
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(readSettings(), pcSettings(server.address())) << "nothing lost, nothing added";
}

TEST_F(AppEndToEnd, ServerThatStopsBringsBackTheConnectScreen) {
    writeSettings(pcSettings(server.address()));
    start(phone);
    ASSERT_TRUE(pageRan()) << appErrors();
    EXPECT_TRUE(pageFillsTheWindow([&] { return screenshot("pc-page-phone"); }));
    server.stop();
    // The page reloads once its server stops answering; the load fails and the app goes back
    // to its connect screen.
    std::string shot;
    bool connectScreen = waitUntil(
        [&] {
            shot = screenshot("lost-connect-phone");
            return pageShare(shot) < 0.01;
        },
        patience);
    EXPECT_TRUE(connectScreen) << "the page is still shown";
    EXPECT_GT(share(shot, 18, 20, 23), 0.3) << "the connect screen, not an error page of WebKit";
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

// An ADDRESS on the command line asks to connect through the Quillmere computer there. On a
// fresh machine (direct mode by default) one that does not answer leaves the pc panel saying
// so, with the field to type another; the engine is never started.
TEST_F(AppEndToEnd, CommandLineAddressThatDoesNotAnswerLeavesThePcPanel) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private network namespace needs root";
    startAccessibilityBus();
    start(phone, {.arguments = {"127.0.0.9"}, .privateNetwork = true});
    auto shownNow = shown("Nothing answered at 127.0.0.9.");
    screenshot("command-line-unanswered-phone");
    EXPECT_NE(find(shownNow, "label", "Nothing answered at 127.0.0.9."), nullptr)
        << describe(shownNow);
    EXPECT_NE(find(shownNow, "label", "Can\u2019t reach the Quillmere PC"), nullptr)
        << "the pc panel\n"
        << describe(shownNow);
    EXPECT_NE(find(shownNow, "text", "Or connect by hand"), nullptr) << "the address field";
    EXPECT_NE(find(shownNow, "push button", "Retry"), nullptr);
    // Some seconds on, nothing has replaced it: no engine page, no other attempt.
    // (A read waits for the text, as one over a busy accessibility bus can come back empty.)
    waitUntil([] { return false; }, 2);
    shownNow = shown("Nothing answered at 127.0.0.9.");
    EXPECT_NE(find(shownNow, "label", "Nothing answered at 127.0.0.9."), nullptr)
        << describe(shownNow);
    std::string inside = "/proc/" + std::to_string(pid()) + "/ns/net";
    EXPECT_NE(runToEnd({"nsenter", "--net=" + inside, "curl", "-s", "-o", "/dev/null",
                        "http://127.0.0.1:8080/manifest.webmanifest"}),
              0)
        << "the engine listens";
    EXPECT_EQ(stop(), 0) << appErrors();
    EXPECT_NE(readSettings().find("qmMode=pc"), std::string::npos) << readSettings();
}

// Typed on the connect screen as a user would: Shift+Tab from the first tile, round past the
// QR and Connect buttons to the address field, the address, Return. Backwards the field is
// three steps away whether the search still runs or has ended with the Retry panel (which comes
// four seconds after the start, sooner than a loaded machine may draw the first frame).
TEST_F(AppEndToEnd, TypedAddressThatAnswersIsStoredWithTheMode) {
    if (runToEnd({"sh", "-c", "command -v xdotool"}) != 0)
        GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
    start(desk, {.arguments = {"--mode", "pc"}, .privateNetwork = false});
    screenshot("typed-before-desk");
    ASSERT_EQ(xdotool({"mousemove", "640", "400"}), 0);
    ASSERT_EQ(xdotool({"key", "shift+Tab", "shift+Tab", "shift+Tab"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "20", server.address()}), 0);
    screenshot("typed-address-desk");
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(pageRan()) << appErrors();
    screenshot("typed-page-desk");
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

// Closing the program while its page plays the monitor closes the stream with 1000 (normal
// closure), as the server sees it.
class AppEndToEndAudio : public EndToEndTest {
protected:
    PageServer server{true};
};

TEST_F(AppEndToEndAudio, ClosingTheProgramClosesTheMonitorStreamNormally) {
    writeSettings(pcSettings(server.address()));
    start(desk);
    ASSERT_TRUE(waitUntil([&] { return server.streamsOpened() > 0 || !running(); }, patience))
        << appErrors();
    screenshot("monitor-playing-desk");
    EXPECT_EQ(stop(), 0) << appErrors();
    waitUntil([&] { return !server.closeCodes().empty(); }, 10);
    EXPECT_EQ(server.closeCodes(), std::vector<int>{1000});
}

// The mixing page clicked as a user would, with a real pointer on the program's display; what
// the program hands to the system lands with the test's own URL opener in the home.
class AppEndToEndClicks : public EndToEndTest {
protected:
    void SetUp() override {
        if (runToEnd({"sh", "-c", "command -v xdotool"}) != 0)
            GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
        installUrlOpener();
    }
    // Starts the program on `server`'s page and waits until the page shows.
    void startOn(const PageServer& server, std::vector<std::string> environment = {}) {
        writeSettings(pcSettings(server.address()));
        Launch launch;
        launch.environment = std::move(environment);
        start(phone, launch);
        ASSERT_TRUE(waitUntil([&] { return server.hits("/ran") > 0 || !running(); }, patience))
            << appErrors();
        ASSERT_TRUE(pageFillsTheWindow([&] { return screenshot("clicks-page-phone"); }));
    }
    // Clicks the page with `button` (1 the left, 3 the right).
    void clickPage(const char* button = "1") {
        ASSERT_EQ(xdotool({"mousemove", "195", "500", "click", button}), 0);
    }
};

TEST_F(AppEndToEndClicks, ALinkToAnotherHostOpensInTheBrowserAndNothingReachesThatHost) {
    mainloop::ManifestServer other({{"/away.html", {200, "<title>away</title>", "", "text/html"}}},
                                   "127.0.0.2");
    PageServer server(false, other.base("/away.html"));
    startOn(server);
    clickPage();
    ASSERT_TRUE(waitUntil([&] { return !openedUrls().empty(); }, 20)) << appErrors();
    EXPECT_EQ(openedUrls(), std::vector<std::string>{other.base("/away.html")});
    EXPECT_EQ(other.requests(), 0) << "the app sent the other host a request";
    waitUntil([] { return false; }, 1);
    EXPECT_GT(pageShare(screenshot("link-away-after-phone")), 0.5) << "the page stays";
    EXPECT_EQ(server.hits("/"), 1) << "the page was not loaded again";
    EXPECT_EQ(stop(), 0);
}

// A mail link goes to the mail program, and the page is not taken for lost ("Can’t reach the
// Quillmere PC" does not come).
TEST_F(AppEndToEndClicks, AMailLinkGoesToTheMailProgramAndThePageStays) {
    PageServer server(false, "mailto:desk@example.org");
    startOn(server);
    clickPage();
    ASSERT_TRUE(waitUntil([&] { return !openedUrls().empty(); }, 20)) << appErrors();
    EXPECT_EQ(openedUrls(), std::vector<std::string>{"mailto:desk@example.org"});
    waitUntil([] { return false; }, 2);
    EXPECT_GT(pageShare(screenshot("link-mail-after-phone")), 0.5) << "the connect screen came";
    EXPECT_EQ(server.hits("/manifest.webmanifest"), 1) << "the app tried to connect again";
    EXPECT_EQ(stop(), 0);
}

// A right click shows no browser menu on the mixing page; a developer who asks for the web
// inspector gets WebKit's menu, which the same look at the screen sees.
TEST_F(AppEndToEndClicks, ARightClickShowsNoMenuUnlessADeveloperAsksForTheInspector) {
    PageServer server;
    for (bool developer : {false, true}) {
        SCOPED_TRACE(developer ? "QUILLMERE_WEB_INSPECTOR=1" : "no variable");
        startOn(server, developer ? std::vector<std::string>{"QUILLMERE_WEB_INSPECTOR=1"}
                                  : std::vector<std::string>{});
        const double before = pageShare(screenshot("menu-before-phone"));
        clickPage("3");
        waitUntil([] { return false; }, 1);
        const double after = pageShare(
            screenshot(std::string("menu-") + (developer ? "developer" : "user") + "-phone"));
        if (developer)
            EXPECT_LT(after, before - 0.02) << "WebKit's menu did not show";
        else
            EXPECT_NEAR(after, before, 0.005) << "a menu showed over the page";
        EXPECT_TRUE(openedUrls().empty());
        EXPECT_EQ(stop(), 0);
    }
}

// What only a window manager does with the window: maximising it, full screen, and focus
// leaving it and coming back.
class AppEndToEndWindow : public AppEndToEnd {
protected:
    void SetUp() override {
        if (runToEnd(
                {"sh", "-c", "command -v openbox && command -v xprop && command -v xdotool"}) != 0)
            GTEST_SKIP() << "openbox, xprop or xdotool is missing (scripts/setup.sh installs them)";
    }
    // The first shown window whose WM_CLASS matches (`--class` or `--classname` VALUE), once
    // there is one.
    std::string shownWindow(const char* match, const char* value) {
        std::string id;
        waitUntil(
            [&] {
                id = output({"xdotool", "search", "--onlyvisible", match, value});
                return !id.empty() || !running();
            },
            patience);
        return id.substr(0, id.find('\n'));
    }
    // The program's window, once it is shown.
    std::string window() { return shownWindow("--class", "quillmere"); }
    std::string state(const std::string& window) {
        return output({"xprop", "-id", window, "_NET_WM_STATE"});
    }
    // Waits until the window's state says `what` (or no longer says it).
    bool stateBecomes(const std::string& window, const std::string& what, bool present = true) {
        return waitUntil([&] { return (state(window).find(what) != std::string::npos) == present; },
                         10);
    }
};

TEST_F(AppEndToEndWindow, OpensMaximisedAndF11SwitchesFullScreenBackAndForth) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool fullscreen;
    } cases[] = {
        {"maximised", {"--mode", "demo"}, false},
        {"fullscreen", {"--mode", "demo", "--fullscreen"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(desk, {.arguments = c.arguments, .windowManager = true});
        std::string id = window();
        ASSERT_FALSE(id.empty()) << appErrors();
        const char* first =
            c.fullscreen ? "_NET_WM_STATE_FULLSCREEN" : "_NET_WM_STATE_MAXIMIZED_HORZ";
        EXPECT_TRUE(stateBecomes(id, first)) << state(id);
        screenshot(std::string("window-") + c.name + "-desk");
        // F11 turns full screen on where it was off and off where it was on, back to maximised.
        for (bool fullscreen : {!c.fullscreen, c.fullscreen}) {
            ASSERT_EQ(xdotool({"windowactivate", "--sync", id}), 0);
            ASSERT_EQ(xdotool({"key", "F11"}), 0);
            EXPECT_TRUE(stateBecomes(id, "_NET_WM_STATE_FULLSCREEN", fullscreen)) << state(id);
            if (!fullscreen) {
                EXPECT_NE(state(id).find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos);
            }
        }
        EXPECT_EQ(stop(), 0);
    }
}

// A server that did not answer is tried again when the user comes back to the window, as
// when coming back to the app: here the window minimised and shown again.
TEST_F(AppEndToEndWindow, ComingBackToTheWindowTriesAnUnreachableServerAgain) {
    writeSettings(pcSettings(server.address()));
    server.stop();
    start(desk, {.arguments = {}, .windowManager = true});
    std::string id = window();
    ASSERT_FALSE(id.empty()) << appErrors();
    // Once nothing has answered (after the second pass, a few seconds on), the pc panel shows
    // with its gold "Retry" button.
    std::string shot;
    ASSERT_TRUE(waitUntil(
        [&] {
            shot = screenshot("unreachable-before-coming-back-desk");
            return share(shot, 242, 181, 74) > 0.015 || !running();
        },
        patience))
        << share(shot, 242, 181, 74);
    server.resume();
    // Another window takes the focus for a moment and gives it back: no coming back yet.
    mainloop::ChildProcess other({"xmessage", "-name", "other", "Another program"});
    std::string otherId = shownWindow("--classname", "other");
    ASSERT_FALSE(otherId.empty());
    ASSERT_EQ(xdotool({"windowactivate", "--sync", otherId}), 0);
    ASSERT_EQ(xdotool({"windowactivate", "--sync", id}), 0);
    waitUntil([] { return false; }, 1);
    EXPECT_EQ(server.requests().size(), 0u) << "tried again on a focus that came straight back";
    ASSERT_EQ(xdotool({"windowminimize", "--sync", id}), 0);
    ASSERT_EQ(xdotool({"windowactivate", "--sync", id}), 0);
    ASSERT_TRUE(pageRan()) << appErrors();
    EXPECT_EQ(server.requests().front(), "/manifest.webmanifest");
    screenshot("unreachable-after-coming-back-desk");
    EXPECT_EQ(stop(), 0);
}

// The click that brings the window back lands where it was aimed: the screen under it is not
// rebuilt before the click has been handled, and the unreachable server is tried again after.
TEST_F(AppEndToEndWindow, TheClickThatBringsTheWindowBackLandsOnTheScreenItWasAimedAt) {
    // Each probe of the stored address that fails writes its line in the program's log.
    const std::string lookedFor = "Quillmere: http://" + server.address() + "/";
    auto probesSoFar = [&] {
        std::string errors = appErrors();
        size_t count = 0;
        for (size_t at = 0; (at = errors.find(lookedFor, at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    writeSettings(pcSettings(server.address()));
    server.stop();
    startAccessibilityBus();
    start(desk, {.arguments = {}, .windowManager = true});
    std::string id = window();
    ASSERT_FALSE(id.empty()) << appErrors();
    auto before = shown("Retry");
    const Shown* scan = find(before, "push button", "Scan the QR code on the PC");
    ASSERT_NE(scan, nullptr) << describe(before);
    ASSERT_NE(find(before, "push button", "Retry"), nullptr) << "the pc panel\n"
                                                             << describe(before);
    const int x = scan->x + scan->width / 2, y = scan->y + scan->height / 2;

    // Away in another window for a while, then back with a press on the scan button.
    mainloop::ChildProcess other({"xmessage", "-name", "other", "Another program"});
    std::string otherId = shownWindow("--classname", "other");
    ASSERT_FALSE(otherId.empty());
    ASSERT_EQ(xdotool({"windowactivate", "--sync", otherId}), 0);
    waitUntil([] { return false; }, Activation::awayAfter + 0.5);
    const size_t probes = probesSoFar();
    ASSERT_EQ(xdotool({"mousemove", "--window", id, std::to_string(x), std::to_string(y)}), 0);
    ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
    // While the button is held the screen stays as it was aimed at.
    waitUntil([] { return false; }, 1);
    auto held = shown();
    screenshot("coming-back-held-desk");
    const Shown* stillThere = find(held, "push button", "Scan the QR code on the PC");
    ASSERT_NE(stillThere, nullptr) << describe(held);
    EXPECT_EQ(stillThere->y, scan->y) << "the screen moved under the pointer";
    EXPECT_EQ(find(held, "label", "Looking for the Quillmere computer\u2026"), nullptr)
        << "rebuilt before the click was handled";
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);

    auto after = shown("Cancel");
    screenshot("coming-back-scanner-desk");
    EXPECT_NE(find(after, "push button", "Cancel"), nullptr) << "the click opened the scanner\n"
                                                             << describe(after);
    EXPECT_TRUE(waitUntil([&] { return probesSoFar() > probes; }, 10))
        << "the server is tried again once the click has landed";
    EXPECT_EQ(stop(), 0);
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
    start(desk, {.arguments = {}, .privateNetwork = true});
    std::string inside = "/proc/" + std::to_string(pid()) + "/ns/net";
    bool answers = waitUntil(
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

// Settings the app cannot read or write: it starts, connects as told and ends cleanly; what
// was stored before is still there where the file could not be written.
TEST_F(AppEndToEnd, SettingsItCannotUseDoNotStopIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::function<void(const std::string& path)> undo = [](const std::string&) {};
    };
    const std::string stored = pcSettings("127.0.0.1:9");
    const Case cases[] = {
        {"garbage",
         [](const std::string& p) {
             std::ofstream(p) << "[settings\nqmMode==\n=pc\n[[[\nqmAddress\n";
         }},
        {"binary",
         [](const std::string& p) {
             std::string bytes;
             for (int i = 0; i < 4096; ++i)
                 bytes += static_cast<char>((i * 7919) & 0xff);
             std::ofstream(p, std::ios::binary) << bytes;
         }},
        {"folder", [](const std::string& p) { std::filesystem::create_directories(p); }},
        {"unwritable",
         [&](const std::string& p) {
             std::ofstream(p) << stored;
             chmod(p.c_str(), 0444);
             // root writes through modes: the file is made immutable as well, where it can be.
             runToEnd({"chattr", "+i", p});
         },
         [](const std::string& p) {
             runToEnd({"chattr", "-i", p});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(home.path() + "/.config/quillmere");
        std::error_code ignored;
        std::filesystem::remove_all(settingsPath(), ignored);
        c.make(settingsPath());
        int before = server.hits("/ran");
        start(phone, {.arguments = {"--mode", "pc", server.address()}});
        EXPECT_TRUE(waitUntil([&] { return server.hits("/ran") > before || !running(); }, patience))
            << appErrors();
        screenshot(std::string("settings-") + c.name + "-phone");
        EXPECT_EQ(stop(), 0) << appErrors();
        if (std::string(c.name) == "unwritable") {
            EXPECT_EQ(readSettings(), stored) << "nothing stored before is lost";
        }
        c.undo(settingsPath());
        std::filesystem::remove_all(settingsPath(), ignored);
    }
}

// Whatever is given as ADDRESS, the app starts and ends cleanly.
TEST_F(AppEndToEnd, AnyAddressTextStartsTheApp) {
    const std::string addresses[] = {
        "",
        "   ",
        "::::",
        "http://[",
        "127.0.0.1:99999",
        "ünïcödé.local:80",
        "http://user:pw@127.0.0.1:9/x?y#z",
        std::string(5000, 'a'),
        "-",
        "\xff\xfe\x01:80",
    };
    writeSettings(pcSettings("127.0.0.1:9"));
    for (const auto& address : addresses) {
        SCOPED_TRACE(address.substr(0, 40));
        start(desk, {.arguments = {"--", address}});
        screenshot("address-any-desk");
        EXPECT_TRUE(running()) << appErrors();
        EXPECT_EQ(stop(), 0) << appErrors();
    }
}

struct BadLine {
    std::vector<std::string> arguments;
    int status;
    const char* says;
};

// Options it does not know, or that it cannot take, are explained; it exits 2 at once.
TEST_F(AppEndToEnd, BadCommandLinesAreExplainedWithStatusTwo) {
    const BadLine lines[] = {
        {{"--bogus"}, 2, "Unknown option --bogus"},
        {{"--mode"}, 2, "Missing argument for --mode"},
        {{"--mode", "Demo"}, 2, "unknown mode “Demo”: use direct, pc or demo"},
        {{"--mode=pc", "a", "b"}, 2, "one ADDRESS at most"},
        {{"--mode", "direct", "127.0.0.9"},
         2,
         "an ADDRESS is a Quillmere computer's, reached in pc mode, not with --mode direct"},
        {{"--version"}, 0, "quillmere 1.4"},
        {{"--help"}, 0, "--mode=direct|pc|demo"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line.arguments.front());
        std::vector<std::string> argv{std::string(QM_APP_DIR) + "/quillmere"};
        argv.insert(argv.end(), line.arguments.begin(), line.arguments.end());
        std::string out = home.path() + "/line.out", err = home.path() + "/line.err";
        EXPECT_EQ(runToEnd(argv, out, err), line.status);
        std::ifstream o(out), e(err);
        std::string text((std::istreambuf_iterator<char>(o)), {});
        text.append(std::istreambuf_iterator<char>(e), {});
        EXPECT_NE(text.find(line.says), std::string::npos) << text;
    }
}

// With no display it says in one line what it needs and how to run it without one.
// The program's processes as /proc shows them from outside: a child's pid by its name, a
// process's thread names, its environment as it started.
std::vector<int> childrenNamed(int parent, const std::string& name) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0)
            continue;
        std::string text = fakes::TempFolder::readPath(entry.path() / "stat");
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        int ppid = std::atoi(text.c_str() + close + 4);
        if (ppid == parent && text.substr(open + 1, close - open - 1) == name)
            out.push_back(pid);
    }
    return out;
}

std::string threadNames(int pid) {
    std::string names;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + "\n";
    }
    return names;
}

std::string startEnvironment(int pid) {
    std::string text = fakes::TempFolder::readPath("/proc/" + std::to_string(pid) + "/environ");
    std::replace(text.begin(), text.end(), '\0', '\n');
    return text;
}

struct RenderingCase {
    const char* name;
    std::vector<std::string> environment;
    bool cpu;
    const char* logLine;
};

// This machine has no GPU: the program draws on the CPU unless told otherwise, as its log line
// says and its web process shows: none of the threads WebKit composites with are there (it
// paints the page without compositing), and GTK's renderer is cairo (which the web process,
// started after the choice, inherits). Forced to the GPU's set-up, those threads come. Under
// the sanitizers only the CPU's set-up runs: GL on llvmpipe there is slow enough for the
// program to miss SIGTERM's 30 s beside a parallel run.
TEST_F(AppEndToEnd, WithoutAGpuItDrawsOnTheCpuUnlessForced) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
        if (entry.path().filename().string().rfind("renderD", 0) == 0)
            GTEST_SKIP() << "this machine has a render node: " << entry.path();
    std::vector<RenderingCase> cases{
        {"auto",
         {"-u", "GSK_RENDERER", "-u", "QUILLMERE_RENDERING"},
         true,
         "rendering on the CPU: no GPU render node under /dev/dri "
         "(QUILLMERE_RENDERING=gpu draws with GL instead)"},
        {"forced-gpu",
         {"-u", "GSK_RENDERER", "QUILLMERE_RENDERING=gpu"},
         false,
         "rendering with the GPU: QUILLMERE_RENDERING=gpu "
         "(QUILLMERE_RENDERING=cpu draws on the CPU instead)"},
    };
#ifdef QM_SANITIZED
    cases.pop_back();
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(desk, {.arguments = {"--mode", "demo"}, .environment = c.environment});
        std::string shot = screenshot(std::string("rendering-") + c.name + "-demo-desk");
        ASSERT_TRUE(running()) << appErrors();
        std::vector<int> web;
        ASSERT_TRUE(waitUntil(
            [&] { return !(web = childrenNamed(pid(), "WebKitWebProces")).empty(); }, patience));
        auto compositing = [&] {
            return threadNames(web.front()).find("SkiaGPUWorker") != std::string::npos;
        };
        if (c.cpu)
            EXPECT_FALSE(compositing()) << threadNames(web.front());
        else
            EXPECT_TRUE(waitUntil(compositing, patience)) << threadNames(web.front());
        EXPECT_EQ(startEnvironment(web.front()).find("GSK_RENDERER=cairo\n") != std::string::npos,
                  c.cpu);
        std::string errors = appErrors();
        EXPECT_NE(errors.find(std::string(c.logLine) + "\n"), std::string::npos) << errors;
        EXPECT_EQ(stop(), 0);
    }
}

TEST_F(AppEndToEnd, NoDisplayIsExplainedWithStatusOne) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::string err = home.path() + "/nodisplay.err";
    EXPECT_EQ(runToEnd({std::string(QM_APP_DIR) + "/quillmere"}, "/dev/null", err), 1);
    std::ifstream e(err);
    std::string text((std::istreambuf_iterator<char>(e)), {});
    EXPECT_NE(text.find("quillmere: no graphical session"), std::string::npos) << text;
    EXPECT_NE(text.find("xvfb-run quillmere"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line: " << text;
    EXPECT_FALSE(std::filesystem::exists(settingsPath())) << "nothing written";
}

} // namespace
} // namespace qm::endtoend
