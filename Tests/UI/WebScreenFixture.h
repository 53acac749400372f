#pragma once
// A web screen in a real WebKit view under the test's display, on the Linux services with the
// capture sink for audio, with recording callbacks, system opener and idle hold.
#include <gtest/gtest.h>

#include <webkit/webkit.h>

#include <memory>
#include <string>
#include <vector>

#include "Audio/CaptureSink.h"
#include "Audio/LinuxAudio.h"
#include "LinuxPlatform.h"
#include "UiHarness.h"
#include "WebController.h"

namespace qm::testing {

class WebScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startGtk(); }
    void TearDown() override;

    // Makes the screen for `url` on `screenPlatform` and shows it in a window of the given size;
    // show() also waits for the first load to finish.
    void present(const Url& url, bool direct = false, int width = 390, int height = 844);
    void show(const Url& url, bool direct = false, int width = 390, int height = 844);
    WebKitWebView* view() const;
    // Loads finished since the screen was shown.
    int finishedLoads() const { return finished_; }
    bool waitForLoads(int count, double seconds = 15);
    // Runs the script in the page and waits for its result as text.
    std::string evaluate(const std::string& script, double seconds = 10);
    std::string title() const;
    std::string currentUri() const;
    // Turns the main loop for `seconds`, delivering whatever comes.
    void spin(double seconds);
    // Kills every web process of this test program with SIGKILL, as a crash would, once none
    // is being started (WebKit aborts when one dies before it has reported back); how many.
    int killWebProcesses();

    LinuxPlatform linux{LinuxPlatformOptions{std::nullopt, std::string(QM_APP_DIR)}};
    std::shared_ptr<CaptureSink> sink = CaptureSink::toMemory(30);
    std::unique_ptr<AudioSystem> audio = makeLinuxAudioSystem({sink});
    Platform platform = linux.platform().with({.audio = audio.get()});
    // The system's output, for a test that picks SDL's driver (SDL_AUDIODRIVER) first.
    std::unique_ptr<AudioSystem> deviceAudio = makeLinuxAudioSystem();
    Platform devicePlatform = linux.platform().with({.audio = deviceAudio.get()});

    Platform* screenPlatform = &platform;
    // Runs on the new view before it is shown and loads.
    std::function<void(WebKitWebView*)> screenSetUp;
    // The view the next screen adopts instead of making its own, if set.
    WebController::EarlyView early;
    std::shared_ptr<WebController> screen;
    std::unique_ptr<Gtk::Window> window;
    int lost = 0;
    std::vector<Mode> modes;
    // Closes the screen when onMode is called, as the root screen does when the mode changes.
    bool closeOnMode = false;
    std::vector<std::string> opened;
    int idleHolds = 0;
    int idleReleases = 0;

private:
    int finished_ = 0;
};

// The source folder of a bundled resource folder ("web", "demo").
std::string resourceFolder(const std::string& name);

} // namespace qm::testing
