// The root screen on the real AppModel over the fake platform, with the real screens on the
// test's own display: which screen shows in each phase, and which changes keep the web screen.
#include <gtest/gtest.h>

#include <gtkmm/application.h>

#include <memory>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "AppModelFixture.h"
#include "EmbeddedEngine.h"
#include "EngineFixture.h"
#include "Integration/ManifestServer.h"
#include "RootController.h"
#include "TestRuntime.h"
#include "UiHarness.h"

namespace qm::testing {
namespace {

using fakes::ScriptedHttp;

const std::string recordingPath = QM_RECORDING_RUNTIME;
const std::string engineBase = "http://127.0.0.1:8080/";

// One switch of screens as the test saw it.
struct Shown {
    char kind; // 'c' connect screen, 'w' web screen
    const void* screen;
    std::string url;
    bool direct = false;
};

class RootControllerTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        EmbeddedEngine::resetForTesting();
        startGtk();
        // Light text, as the web screen's background is the app's dark one.
        fake.bundle.folder.addFile(
            "demo/index.html", "<!doctype html><title>Demo</title>"
                               "<body style=\"color: white; font: 32px sans-serif\">Demo</body>\n");
    }
    void TearDown() override {
        root.reset();
        drain();
        if (EmbeddedEngine::started()) {
            EXPECT_TRUE(finishEngine(runtime, fake.main));
        }
        EmbeddedEngine::resetForTesting();
        AppModelTest::TearDown();
    }

    // Runs what the closed screens queued (their audio monitors' last blocks hold them).
    void drain() {
        for (int round = 0; round < 10 && (fake.main.runUntilIdle() + fake.queues.runUntilIdle());
             ++round) {
        }
    }

    RootController& load() {
        root = RootController::make(fake.platform);
        root->didShow = [this] {
            if (auto* web = root->webScreen())
                shown.push_back({'w', web, web->url().absoluteString(), web->direct()});
            else
                shown.push_back({'c', root->connectScreen(), "", false});
        };
        root->widget();
        fake.main.runUntilIdle();
        return *root;
    }
    std::string kinds() const {
        std::string out;
        for (const auto& s : shown)
            out += s.kind;
        return out;
    }
    // Whether the screen's widget is the one child of the root view.
    bool inRootView(Gtk::Widget& screen) const {
        return screen.get_parent() == &root->widget() &&
               root->widget().get_first_child() == &screen && screen.get_next_sibling() == nullptr;
    }

    TestRuntime runtime{recordingPath};
    std::shared_ptr<RootController> root;
    std::vector<Shown> shown;
};

TEST_F(RootControllerTest, ConnectScreenShowsFirstEvenInDemoThenTheDemoPageAtOnce) {
    fake.settings.strings["qmMode"] = "demo";
    load();
    ASSERT_EQ(kinds(), "cw");
    auto demo = Demo::page(fake.bundle)->absoluteString();
    EXPECT_EQ(shown[1].url, demo);
    EXPECT_FALSE(shown[1].direct);
    ASSERT_NE(root->webScreen(), nullptr);
    EXPECT_TRUE(inRootView(root->webScreen()->widget()));
    EXPECT_EQ(fake.main.now(), 0.0) << "no pause before the page";
}

TEST_F(RootControllerTest, ConnectScreenIsRefreshedInPlaceWhileNotConnected) {
    fake.settings.strings["qmMode"] = "pc";
    fake.settings.strings["qmAddress"] = "127.0.0.1:9";
    fake.http.answerOthers(ScriptedHttp::failure("Could not connect to server"));
    load();
    fake.main.advance(5);
    EXPECT_EQ(root->model->phase().kind(), Phase::Kind::unreachable);
    ASSERT_EQ(kinds(), "c") << "finding and unreachable share one connect screen";
    EXPECT_TRUE(inRootView(root->connectScreen()->widget()));
    root->model->use("not an address");
    EXPECT_EQ(kinds(), "c");
}

TEST_F(RootControllerTest, DiscoveryWhileConnectedLeavesTheWebScreenAlone) {
    mainloop::ManifestServer server({{"/", {200, "<!doctype html><body>Mixer</body>", ""}}});
    fake.settings.strings["qmMode"] = "pc";
    fake.settings.strings["qmAddress"] = "127.0.0.1:" + std::to_string(server.port());
    fake.http.answerOthers(ScriptedHttp::manifest());
    load();
    ASSERT_EQ(kinds(), "cw");
    WebController* web = root->webScreen();
    Gtk::Widget* page = &web->widget();
    announce("Quillmere on desk", "127.0.0.1");
    fake.main.runUntilIdle();
    ASSERT_EQ(root->model->found().size(), 1u) << "the model did notify";
    EXPECT_EQ(kinds(), "cw");
    EXPECT_EQ(root->webScreen(), web);
    EXPECT_EQ(&root->webScreen()->widget(), page);
    EXPECT_TRUE(inRootView(*page));
}

TEST_F(RootControllerTest, LostClosesTheWebScreenAndShowsANewConnectScreen) {
    fake.settings.strings["qmMode"] = "pc";
    fake.settings.strings["qmAddress"] = "127.0.0.1:9";
    fake.http.answer("http://127.0.0.1:9/manifest.webmanifest", ScriptedHttp::manifest());
    load();
    ASSERT_EQ(kinds(), "cw");
    fake.http.answerOthers(ScriptedHttp::failure("Could not connect to server"));
    root->model->lost();
    fake.main.runUntilIdle();
    EXPECT_EQ(root->model->phase().kind(), Phase::Kind::unreachable);
    ASSERT_EQ(kinds(), "cwc");
    EXPECT_EQ(root->webScreen(), nullptr);
    EXPECT_TRUE(inRootView(root->connectScreen()->widget()));
}

TEST_F(RootControllerTest, ModeChangeToDemoReplacesTheWebScreenDirectly) {
    fake.settings.strings["qmMode"] = "pc";
    fake.settings.strings["qmAddress"] = "127.0.0.1:9";
    fake.http.answerOthers(ScriptedHttp::manifest());
    load();
    ASSERT_EQ(kinds(), "cw");
    root->model->setMode(Mode::demo); // what the page's mode request does
    fake.main.runUntilIdle();
    ASSERT_EQ(kinds(), "cww");
    EXPECT_EQ(shown[2].url, Demo::page(fake.bundle)->absoluteString());
}

// pc and direct on the same URL: each change passes through the connect screen and ends on
// a new web screen, though the URL is the same.
TEST_F(RootControllerTest, ModeChangeToPcOrDirectShowsConnectThenANewWebScreen) {
    runtime.reset(0, true);
    addEngine(fake.bundle, recordingPath);
    fake.settings.strings["qmMode"] = "pc";
    fake.settings.strings["qmAddress"] = "127.0.0.1:8080";
    fake.http.answerOthers(ScriptedHttp::manifest());
    load();
    ASSERT_EQ(kinds(), "cw");
    EXPECT_EQ(shown[1].url, engineBase);
    EXPECT_FALSE(shown[1].direct);

    root->model->setMode(Mode::direct);
    fake.main.runUntilIdle();
    ASSERT_EQ(kinds(), "cwcw");
    EXPECT_EQ(shown[3].url, engineBase);
    EXPECT_TRUE(shown[3].direct);

    root->model->setMode(Mode::pc);
    fake.main.runUntilIdle();
    ASSERT_EQ(kinds(), "cwcwcw");
    EXPECT_EQ(shown[5].url, engineBase);
    EXPECT_FALSE(shown[5].direct);
    EXPECT_TRUE(inRootView(root->webScreen()->widget()));
}

TEST_F(RootControllerTest, ModeChangeToTheSameModeChangesNothing) {
    fake.settings.strings["qmMode"] = "demo";
    load();
    root->model->setMode(Mode::demo);
    fake.main.runUntilIdle();
    EXPECT_EQ(kinds(), "cw");
}

TEST_F(RootControllerTest, ScreensGoWithTheRootAndTellNothingAfterwards) {
    fake.settings.strings["qmMode"] = "demo";
    load();
    std::weak_ptr<AppModel> weakModel = root->model;
    root->close();
    EXPECT_EQ(root->webScreen(), nullptr);
    EXPECT_EQ(root->widget().get_first_child(), nullptr);
    root->model->connect(); // a late change of the model after the end
    fake.main.runUntilIdle();
    EXPECT_EQ(kinds(), "cw");
    root.reset();
    EXPECT_TRUE(weakModel.expired()) << "nothing else keeps the model";
}

TEST_F(RootControllerTest, DemoPageInAPhoneAndADeskWindow) {
    fake.settings.strings["qmMode"] = "demo";
    load();
    for (auto [name, width, height] :
         {std::tuple{"root-demo-phone", 390, 844}, std::tuple{"root-demo-desk", 1280, 800}}) {
        auto window = showInWindow(root->widget(), width, height);
        settle(10);
        auto bounds = boundsOf(root->webScreen()->widget(), *window);
        EXPECT_EQ(bounds.width, width) << name;
        EXPECT_EQ(bounds.height, height) << name;
        renderedWhenDrawn(*window).save(name);
        window->unset_child();
    }
}

// qmLandscape asks Linux for nothing: the window opens the same with it set or absent.
TEST(AppDelegate, LandscapeIsReadOnceAndRequestsNothing) {
    startGtk();
    for (bool landscape : {false, true}) {
        SCOPED_TRACE(landscape);
        fakes::FakePlatform fake;
        fake.settings.strings["qmMode"] = "demo";
        fake.bundle.folder.addFile("demo/index.html", "<!doctype html>\n");
        if (landscape)
            fake.settings.bools["qmLandscape"] = true;
        auto app =
            Gtk::Application::create("org.quillmere.Tests", Gio::Application::Flags::NON_UNIQUE);
        app->register_application();
        AppDelegate delegate(fake.platform);
        delegate.didFinishLaunching(*app, {});
        settle();
        EXPECT_EQ(delegate.landscape(), landscape);
        fake.settings.bools.clear();
        EXPECT_EQ(delegate.landscape(), landscape) << "read once, at launch";
        EXPECT_FALSE(delegate.window->is_fullscreen());
        EXPECT_EQ(delegate.window->get_child(), &delegate.root->widget());
        delegate.willTerminate();
        delegate.window->destroy();
        fake.main.runUntilIdle();
        fake.queues.runUntilIdle();
    }
}

// The window maps with the root screen hidden, so that its first frame is drawn empty, and
// shows it once the main loop is idle, with the first focus where GTK puts it as a window
// shows (keyboard users start from the first mode tile). A delegate that goes before then
// leaves nothing behind to run.
TEST(AppDelegate, RootScreenShowsAfterTheFirstFrameWithTheFirstFocus) {
    startGtk();
    auto app = Gtk::Application::create("org.quillmere.Tests", Gio::Application::Flags::NON_UNIQUE);
    app->register_application();
    {
        fakes::FakePlatform fake;
        fake.settings.strings["qmMode"] = "pc";
        fake.settings.strings["qmAddress"] = "127.0.0.1:9";
        AppDelegate delegate(fake.platform);
        delegate.didFinishLaunching(*app, {});
        EXPECT_TRUE(delegate.window->get_mapped());
        EXPECT_FALSE(delegate.root->widget().get_visible());
        settle();
        EXPECT_TRUE(delegate.root->widget().get_mapped());
        ASSERT_NE(delegate.root->connectScreen(), nullptr);
        EXPECT_EQ(delegate.window->get_focus(), &delegate.root->connectScreen()->directTile);
        delegate.willTerminate();
        delegate.window->destroy();
        fake.main.runUntilIdle();
        fake.queues.runUntilIdle();
    }
    {
        fakes::FakePlatform fake;
        fake.settings.strings["qmMode"] = "pc";
        auto delegate = std::make_unique<AppDelegate>(fake.platform);
        delegate->didFinishLaunching(*app, {});
        delegate->willTerminate();
        delegate->window->destroy();
        delegate.reset();
        settle();
        fake.main.runUntilIdle();
        fake.queues.runUntilIdle();
    }
}

} // namespace
} // namespace qm::testing
