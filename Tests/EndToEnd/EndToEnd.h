#pragma once
// What the end-to-end tests share: an X display of a chosen size, a home folder of its own,
// the built program started in them as a user would start it, and screenshots.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Integration/ChildProcess.h"
#include "TempFolder.h"

namespace qm::endtoend {

struct ScreenSize {
    const char* name;
    int width;
    int height;
};
inline constexpr ScreenSize phone{"phone", 390, 844};
inline constexpr ScreenSize desk{"desk", 1280, 800};

// One object a screen reader finds shown: its role ("label", "push button", "text"), name,
// bounds in its window, and an entry's text.
struct Shown {
    std::string role;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    std::string text;
};
// The first with that role and name, or null.
const Shown* find(const std::vector<Shown>& shown, const std::string& role,
                  const std::string& name);
// All of them, one per line, for a failure message.
std::string describe(const std::vector<Shown>& shown);

// Xvfb on a free display number, ended with the object; with a window manager (openbox)
// when asked, for what only a window manager does: maximising, full screen, focus.
class VirtualDisplay {
public:
    VirtualDisplay(ScreenSize size, bool windowManager);
    const std::string& name() const { return name_; }

private:
    fakes::TempFolder folder_;
    std::unique_ptr<mainloop::ChildProcess> server_;
    std::unique_ptr<mainloop::ChildProcess> windowManager_;
    std::string name_;
};

struct Launch {
    std::vector<std::string> arguments;
    // In a network namespace of its own with only lo: port 8080 is its own, nothing leaves.
    bool privateNetwork = false;
    // Or in the network namespace of this process (one the test made).
    pid_t networkOf = 0;
    // The display (made on first use) has a window manager.
    bool windowManager = false;
    // Another copy of the program (an app folder of the test's own); the build's by default.
    std::string program;
    // Set for the program only, NAME=VALUE.
    std::vector<std::string> environment;
};

class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override;

    std::string settingsPath() const;
    void writeSettings(const std::string& text) const;
    std::string readSettings() const;

    // Starts `quillmere` on a display of that size (made on first use) with this test's home.
    void start(ScreenSize size, const Launch& launch = {});
    // A second start of the program beside the first; returns its exit status.
    int startAgain(const std::vector<std::string>& arguments);
    // Closes the program as the window's close would; its exit status.
    int stop();
    bool running() const { return app_ && !app_->exitStatus(); }
    pid_t pid() const { return app_ ? app_->pid() : 0; }
    std::string appErrors() const;

    // Saves the screen as screenshots/e2e-NAME.png (after a window is shown); its path.
    std::string screenshot(const std::string& name);

    // Runs xdotool on the program's display (keys and pointer through XTest); its status.
    int xdotool(const std::vector<std::string>& arguments);
    // Runs a command on the program's display and returns what it printed ("" if it failed).
    std::string output(const std::vector<std::string>& argv);

    // A D-Bus session bus of the test's own, so that the program is one instance per session.
    void startSessionBus();
    // An accessibility bus on it (the session bus is started first if need be), where the
    // program shows its widgets to screen readers, and where shown() reads them.
    void startAccessibilityBus();
    // What a screen reader finds shown in the program, in tree order, once something is named
    // `waitFor` (or as it is after 60 s), or at once when that is empty.
    std::vector<Shown> shown(const std::string& waitFor = "");

    // Makes a program of the test's own the home's handler of web, mail and phone URLs (a
    // desktop entry and the default in mimeapps.list, where GIO looks when the program opens
    // a URL in the system, with no portal to ask): it only notes each URL it is given.
    void installUrlOpener() const;
    // The URLs handed to it so far, in order.
    std::vector<std::string> openedUrls() const;
    // The session bus the test itself runs on (its accessibility bus with it), for the program.
    void joinSessionBus();

    fakes::TempFolder home;

private:
    void setEnvironment() const;
    std::string runtimeFolder() const;

    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<mainloop::ChildProcess> bus_;
    std::unique_ptr<mainloop::ChildProcess> accessibility_;
    std::unique_ptr<mainloop::ChildProcess> app_;
    std::string busAddress_;
};

// The part of a screenshot drawn in the colour given (0..1).
double share(const std::string& png, unsigned char red, unsigned char green, unsigned char blue);

// Turns the default main context until `done` holds or `seconds` have passed, looking again
// every 20 ms, so that a condition no GLib source signals (a file appearing) is seen too.
bool waitUntil(const std::function<bool()>& done, double seconds);

// Runs `argv` to its end (60 s at most); its exit status, or -1.
int runToEnd(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
             const std::string& err = "/dev/null");

} // namespace qm::endtoend
