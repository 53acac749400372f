// The QR scanner over the connect screen, with the fake camera: one code at most reaches
// onCode, after the dismissal has finished; what is skipped; Cancel; the failure display and
// the Cancel button's place; the real GStreamer camera of a machine without one.
#include "ScannerController.h"

#include <gtest/gtest.h>

#include <gtkmm/stack.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "AppModelFixture.h"
#include "Camera/GstCamera.h"
#include "ConnectController.h"
#include "Core/ThreadQueueFactory.h"
#include "UiHarness.h"

namespace qm::testing {
namespace {

// Drives the scanner through the connect screen that presents it and checks what reaches the
// scanner's code callback, when the capture session runs and what is drawn. A test calls open() to
// build a connect screen in a window, then scan() to present a scanner, and feeds the fake session
// made for it. Work passes through the camera's queue, the fake main queue and GTK's own loop, so
// the tests drain each of them by hand and in that order. A code stops the session at once, but
// the callback waits until the stack has switched back.
class ScannerTest : public AppModelTest, public GtkStarted {
protected:
    // The window goes before the controller whose widget it shows, and both go before the base
    // class takes down the model and platform they were built on.
    void TearDown() override {
        window.reset();
        screen.reset();
        AppModelTest::TearDown();
    }
    // The given platform goes to the connect screen alone. The mode and the model come from the
    // fixture whichever platform is passed, and make() has to run before the controller takes the
    // model.
    void open(Platform& platform, int width = 390, int height = 844) {
        fake.settings.setString("qmMode", "pc");
        make();
        screen = std::make_shared<ConnectController>(platform, model);
        window = showInWindow(screen->widget(), width, height);
    }
    void open(int width = 390, int height = 844) { open(fake.platform, width, height); }
    // An unchecked cast: it holds as long as the connect screen's root widget is a Gtk::Stack.
    Gtk::Stack& stack() { return static_cast<Gtk::Stack&>(screen->widget()); }
    // Asked together with presented() before a scanner is opened again, so that the next one does
    // not start in the middle of the page change.
    bool settled() { return !stack().get_transition_running(); }
    // Opens the scanner and lets the camera's queue set it up.
    std::shared_ptr<ScannerController> scan() {
        // The steps follow the work: the page change ends, the camera's queue sets up the session,
        // the main queue takes the result, and GTK lays it out. The camera's queue here is the
        // fixture's, so a platform with other queues cannot be driven through this helper.
        screen->scan();
        auto scanner = screen->presented();
        EXPECT_TRUE(settleUntil([&] { return settled(); }));
        fake.queues.queue("quillmere.camera").runUntilIdle();
        fake.main.runUntilIdle();
        settle();
        return scanner;
    }
    // The newest session, so a test that opens a second scanner must keep its own pointer to the
    // first.
    std::shared_ptr<fakes::FakeCaptureSession> session() { return fake.camera.lastSession(); }
    // Counts onCode calls, replacing the connect screen's own.
    void count(ScannerController& scanner) {
        // As the connect screen's handler is replaced, counted codes do not go on to the model.
        scanner.onCode = [this](const std::string& code) { codes.push_back(code); };
    }

    std::shared_ptr<ConnectController> screen;
    std::unique_ptr<Gtk::Window> window;
    std::vector<std::string> codes;
};

TEST_F(ScannerTest, ShownOverTheConnectScreenWithThePictureRunning) {
    open();
    auto scanner = scan();
    ASSERT_TRUE(scanner);
    EXPECT_EQ(stack().get_visible_child_name(), "scanner");
    EXPECT_TRUE(session()->running()) << "started off the main thread, on the camera's queue";
    EXPECT_TRUE(session()->hasMetadataOutput());
    ASSERT_NE(scanner->preview, nullptr);
    EXPECT_EQ(scanner->failure, nullptr);
    // With 4:3 frames in a 390 by 844 view, covering scales by 844 / 48 = 17.6, which makes the
    // picture about 1125 wide and crops some 368 from each side. Fitting it inside would scale by
    // 390 / 64 = 6.1, a height of about 293, and leave bars where the corners are sampled below.
    EXPECT_EQ(scanner->preview->get_content_fit(), Gtk::ContentFit::COVER);
    // 64 by 48 pixels of four bytes: 256 bytes a row and 12288 in all, zeroed first so that green
    // and blue stay 0.
    VideoFrame frame{64, 48, 64 * 4, std::vector<uint8_t>(64 * 48 * 4, 0)};
    for (size_t i = 0; i < frame.pixels.size(); i += 4)
        frame.pixels[i] = frame.pixels[i + 3] = 255; // opaque red
    session()->feedFrame(frame);
    fake.main.runUntilIdle();
    settle();
    ASSERT_TRUE(scanner->preview->get_paintable());
    Rendering shot(scanner->widget());
    auto px = shot.at(shot.width() / 2, shot.height() / 2);
    EXPECT_EQ(px.red, 255) << "the picture fills the view";
    EXPECT_EQ(px.green, 0);
    // A 4:3 picture in a tall view: scaled to cover it, the sides cropped, no bars anywhere.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{0, shot.height() - 1},
                        std::pair{shot.width() - 1, shot.height() - 1}}) {
        auto corner = shot.at(x, y);
        EXPECT_EQ(corner.red, 255) << x << "," << y;
        EXPECT_EQ(corner.blue, 0) << x << "," << y;
    }
    shot.save("scanner-picture-phone");
}

TEST_F(ScannerTest, TwoCodesInQuickSuccessionReachOnCodeOnceAfterTheDismissal) {
    open();
    auto scanner = scan();
    count(*scanner);
    // Both codes are fed before the main queue runs, so the second is already under way when the
    // first is handled.
    session()->feedText("http://10.0.0.5:8080/");
    session()->feedText("http://10.0.0.6:8080/");
    fake.main.runUntilIdle();
    EXPECT_TRUE(scanner->done());
    EXPECT_FALSE(session()->running()) << "stopped at the first code";
    EXPECT_TRUE(codes.empty()) << "not before the dismissal has finished";
    EXPECT_TRUE(settleUntil([&] { return !codes.empty(); }));
    // Extra rounds give a second call time to show itself; the wait above ends with the first.
    settle(5);
    fake.main.runUntilIdle();
    EXPECT_EQ(codes, std::vector<std::string>{"http://10.0.0.5:8080/"});
    EXPECT_EQ(screen->presented(), nullptr);
    EXPECT_EQ(stack().get_visible_child(), &screen->scroll);
    session()->feedText("again");
    fake.main.runUntilIdle();
    EXPECT_EQ(codes.size(), 1u);
}

TEST_F(ScannerTest, WithoutATransitionTheCodeStillComesAfterTheDismissal) {
    // A connect screen that is not shown: the stack switches pages at once.
    fake.settings.setString("qmMode", "pc");
    make();
    screen = std::make_shared<ConnectController>(fake.platform, model);
    // Builds the widget without putting it in a window, so there is no transition to wait for.
    screen->widget();
    screen->scan();
    auto scanner = screen->presented();
    fake.queues.queue("quillmere.camera").runUntilIdle();
    fake.main.runUntilIdle();
    count(*scanner);
    session()->feedText("10.0.0.5:8080");
    fake.main.runUntilIdle();
    // Draining the fake main queue does not bring the code; it arrives while settleUntil waits.
    EXPECT_TRUE(codes.empty()) << "the completion runs after the dismissal call has returned";
    EXPECT_TRUE(settleUntil([&] { return !codes.empty(); }));
    EXPECT_EQ(codes, std::vector<std::string>{"10.0.0.5:8080"});
    EXPECT_EQ(screen->presented(), nullptr);
}

TEST_F(ScannerTest, ObjectsWithoutTextAndEmptyListsAreSkipped) {
    open();
    auto scanner = scan();
    count(*scanner);
    session()->feedObjects({});
    // The first object decides for the whole list: it has no text, so "second" behind it is not
    // taken.
    session()->feedObjects({MetadataObject{true, std::nullopt}, MetadataObject{true, "second"}});
    session()->feedObjects({MetadataObject{false, "not a code"}});
    fake.main.runUntilIdle();
    EXPECT_FALSE(scanner->done());
    EXPECT_TRUE(session()->running());
    EXPECT_EQ(screen->presented(), scanner);
    // The same scanner still takes a code after the skipped lists, so skipping has not used up its
    // single result.
    session()->feedText("  10.0.0.5:8080  ");
    fake.main.runUntilIdle();
    EXPECT_TRUE(settleUntil([&] { return !codes.empty(); }));
    EXPECT_EQ(codes, std::vector<std::string>{"  10.0.0.5:8080  "}) << "blanks and all";
}

TEST_F(ScannerTest, AnyScannedTextReachesTheModelUnchanged) {
    open();
    // Every byte value once, starting with zero: passed on as a C string it would arrive empty,
    // and it is not valid UTF-8 either.
    std::string binary;
    for (int i = 0; i < 256; ++i)
        binary += static_cast<char>(i);
    const std::string texts[] = {"", binary, std::string(4096, 'a'), "10.0.0.5:8080"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        auto scanner = scan();
        // Kept before the handler is replaced, because the wrapper calls it to let the text reach
        // the model as well.
        auto own = scanner->onCode;
        scanner->onCode = [&](const std::string& code) {
            codes.push_back(code);
            own(code); // the connect screen's: model.use(address:)
        };
        session()->feedText(text);
        fake.main.runUntilIdle();
        ASSERT_TRUE(settleUntil([&] { return screen->presented() == nullptr; }));
        fake.main.runUntilIdle();
        settle();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes.back(), text);
        EXPECT_NE(model->status(), "Looking for the Quillmere computer\u2026") << "use() had it";
    }
    EXPECT_TRUE(std::find(probed().begin(), probed().end(),
                          "http://10.0.0.5:8080/manifest.webmanifest") != probed().end());
}

TEST_F(ScannerTest, CancelNeverCallsOnCodeAndTheScannerOpensAgain) {
    open();
    auto scanner = scan();
    count(*scanner);
    // Held here because session() returns the second scanner's session once that one is open.
    auto first = session();
    click(scanner->cancel);
    // The camera stops with the click itself, before the page change has ended.
    EXPECT_FALSE(first->running());
    EXPECT_TRUE(settleUntil([&] { return screen->presented() == nullptr && settled(); }));
    first->feedText("late");
    fake.main.runUntilIdle();
    EXPECT_TRUE(codes.empty());
    auto again = scan();
    ASSERT_TRUE(again);
    EXPECT_NE(again, scanner);
    EXPECT_NE(session(), first) << "a new session for the new scanner";
    EXPECT_TRUE(session()->running());
}

TEST_F(ScannerTest, EscapeLeavesLikeCancel) {
    open();
    auto scanner = scan();
    count(*scanner);
    EXPECT_TRUE(scanner->cancel.has_focus()) << "the keyboard starts on Cancel";
    pressKey(scanner->widget(), 0xff1b); // Escape
    EXPECT_FALSE(session()->running());
    EXPECT_TRUE(settleUntil([&] { return screen->presented() == nullptr && settled(); }));
    EXPECT_TRUE(codes.empty());
    Gtk::Widget* scanButton = findByText(screen->widget(), "Scan the QR code on the PC");
    ASSERT_NE(scanButton, nullptr);
    EXPECT_TRUE(scanButton->has_focus()) << "back on the button that opened the scanner";
}

TEST_F(ScannerTest, LeavingTheConnectScreenStopsTheCamera) {
    open();
    // The returned scanner is dropped on purpose: a pointer kept here would hold it alive after
    // the connect screen has gone.
    scan();
    auto running = session();
    ASSERT_TRUE(running->running());
    window.reset();
    screen.reset();
    EXPECT_FALSE(running->running());
}

TEST_F(ScannerTest, WithoutAMetadataOutputThePictureShowsButNoCodeIsRead) {
    // Set before scan(), which is when the session is set up.
    fake.camera.sessionTakesMetadataOutput = false;
    open();
    auto scanner = scan();
    count(*scanner);
    EXPECT_NE(scanner->preview, nullptr);
    EXPECT_TRUE(session()->running());
    session()->feedText("10.0.0.5:8080");
    fake.main.runUntilIdle();
    settle();
    EXPECT_TRUE(codes.empty());
    EXPECT_FALSE(scanner->done());
}

void expectCancelPlaced(ScannerController& scanner) {
    // Measured in the scanner's own coordinates, so the right edge is expected at the view's width
    // less the inset: 390 - cancelInset on the phone, 1280 - cancelInset on the desk.
    Bounds cancel = boundsOf(scanner.cancel, scanner.widget());
    EXPECT_EQ(cancel.y, ScannerController::cancelInset);
    EXPECT_EQ(cancel.x + cancel.width,
              scanner.widget().get_width() - ScannerController::cancelInset);
    EXPECT_GE(cancel.height, ScannerController::cancelMinHeight);
}

TEST_F(ScannerTest, NoUsableCameraShowsTheFailureAndStartsNothing) {
    // Three conditions for a usable camera. Each case fails exactly one of them, so each way to
    // the failure display is taken by itself.
    struct Case {
        const char* what;
        bool device, opens, takes;
    };
    const Case cases[] = {{"no camera", false, true, true},
                          {"access denied", true, false, true},
                          {"input refused", true, true, false}};
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.camera.hasDevice = c.device;
        fake.camera.inputOpens = c.opens;
        fake.camera.sessionTakesInput = c.takes;
        auto scanner = scan();
        ASSERT_NE(scanner->failure, nullptr);
        EXPECT_EQ(scanner->failure->get_text(),
                  "The camera isn\u2019t available. Type the address instead.");
        EXPECT_EQ(scanner->preview, nullptr);
        EXPECT_EQ(session()->startCalls(), 0);
        EXPECT_FALSE(session()->running());
        expectCancelPlaced(*scanner);
        // Leaves the scanner before the next case, whose changed flags are met by a new one.
        click(scanner->cancel);
        ASSERT_TRUE(settleUntil([&] { return screen->presented() == nullptr && settled(); }));
    }
}

TEST_F(ScannerTest, FailureDisplayAtPhoneAndDeskSize) {
    fake.camera.hasDevice = false;
    open(390, 844);
    auto scanner = scan();
    expectCancelPlaced(*scanner);
    Rendering(scanner->widget()).save("scanner-failure-phone");
    // Resizes the open window, so the button has to move with the right edge and not merely start
    // in the right place.
    window->set_default_size(1280, 800);
    settle();
    expectCancelPlaced(*scanner);
    Rendering(scanner->widget()).save("scanner-failure-desk");
}

TEST_F(ScannerTest, CancelIsPlacedTheSameWhileScanning) {
    open();
    auto scanner = scan();
    expectCancelPlaced(*scanner);
}

// A camera whose device lookup waits until the test lets it go (five seconds at most).
class SlowCamera : public fakes::FakeCamera {
public:
    using FakeCamera::FakeCamera;
    // Runs on the camera's thread. Waiting gives up the mutex, so the test can lock it to read
    // entered and set released. wait_for returns false if released is still unset after five
    // seconds, which becomes timedOut.
    std::shared_ptr<CaptureDevice> defaultVideoDevice() override {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        timedOut = !changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
        return nullptr;
    }
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex. One condition variable serves both directions, so each side waits with a
    // predicate on its own flag.
    bool entered = false, released = false, timedOut = false;
};

TEST_F(ScannerTest, ClosingWhileTheCameraOpensDoesNotWaitForIt) {
    SlowCamera camera(fake.main);
    // Real threads are needed here: the fake queues run on the test's own thread, where the lookup
    // would block the test that has to release it.
    ThreadQueueFactory threads;
    Platform p = fake.platform;
    // The fixture's platform with two parts exchanged, the queues and the camera.
    Platform slow{p.main, threads, p.settings, p.device,     p.bundle, p.files,
                  p.log,  p.http,  p.browsers, p.webSockets, p.audio,  camera};
    open(slow);
    screen->scan();
    {
        std::unique_lock lock(camera.mutex);
        // The predicate also covers a lookup that began before this wait, whose notification would
        // otherwise be missed.
        ASSERT_TRUE(
            camera.changed.wait_for(lock, std::chrono::seconds(5), [&] { return camera.entered; }));
    }
    // The connect screen goes, and the scanner with it, while the lookup still waits.
    window.reset();
    screen.reset();
    // Counted while the lookup is still held, so any growth after the release is the camera's
    // report.
    size_t queued = fake.main.pending();
    {
        std::lock_guard lock(camera.mutex);
        // Had closing the screen waited for the lookup, the lookup would have run out its five
        // seconds and set timedOut before this point.
        EXPECT_FALSE(camera.timedOut) << "the main thread waited for the camera";
        camera.released = true;
    }
    camera.changed.notify_all();
    // The camera's queue reports back once more, to a scanner that is gone; after that it
    // uses nothing of this test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The report comes from another thread, so it is polled for, with a limit that keeps a lost
    // report from hanging the test.
    while (fake.main.pending() == queued && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake.main.runUntilIdle();
}

// The real GStreamer camera on this machine: with no camera attached, the failure display.
TEST_F(ScannerTest, TheRealCameraOfAMachineWithoutOne) {
    GstCamera camera(fake.main);
    if (camera.defaultVideoDevice())
        GTEST_SKIP() << "this machine has a camera";
    // Only the camera is real. The queues stay the fixture's, so scan() can still drive the set-up
    // step by step.
    Platform platform = fake.platform;
    Platform withRealCamera{platform.main,       platform.queues, platform.settings,
                            platform.device,     platform.bundle, platform.files,
                            platform.log,        platform.http,   platform.browsers,
                            platform.webSockets, platform.audio,  camera};
    open(withRealCamera);
    auto scanner = scan();
    ASSERT_NE(scanner->failure, nullptr);
    EXPECT_EQ(scanner->preview, nullptr);
}

} // namespace
} // namespace qm::testing
