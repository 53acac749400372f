// The connect screen for real, on the real AppModel over the fake platform in virtual time:
// what it shows in each phase and mode, the column and tiles for the window's width, and what
// clicks and keys ask of the model. Saves screenshots at a phone's and a desk's size.
#include "ConnectController.h"

#include <gtest/gtest.h>

#include <gtkmm/spinner.h>

#include <algorithm>
#include <filesystem>

#include "AppModelFixture.h"
#include "ConnectDecisions.h"
#include "EmbeddedEngine.h"
#include "UiHarness.h"

namespace qm::testing {
namespace {

// These tests run the connect screen and its model together: open() stores a mode, builds both and
// starts the first attempt, and from then on the model's notifications render the screen again.
// Clicks, keys and the field are the input, a scripted HTTP fake gives the network's answers, and
// results are read back as shown texts, widget bounds, the model's phase or the list of probed
// addresses. Work queued on the fake main loop waits until it is run, so run() or runUntilIdle()
// stands between an action and the check of what the model did. Bringing a pc attempt to its end
// takes failPc(), which also moves the virtual clock.
constexpr int phoneWidth = 390, phoneHeight = 844;
constexpr int deskWidth = 1280, deskHeight = 800;
// GDK's key value for Return, in the form pressKey takes.
constexpr unsigned keyReturn = 0xff0d;

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// SetUp leaves screen and window empty, and open() must come before a test touches them or the
// model. The gap between the two is where a test changes settings, device or bundle files that the
// model and the screen start from.
class ConnectScreenTest : public AppModelTest, public GtkStarted {
protected:
    // A load attempt of the embedded engine is remembered for the whole process, so it is
    // forgotten before and after every test here; otherwise the order of the tests would decide
    // what they see. The page is what demo mode opens, and DemoFailureOffersTheDemoAgain takes it
    // away to get its failure.
    void SetUp() override {
        AppModelTest::SetUp();
        EmbeddedEngine::resetForTesting();
        fake.bundle.folder.addFile("demo/index.html", "<!doctype html>\n");
    }
    // The window shows widgets that belong to the screen, so it goes first, then the screen, and
    // the fixture with the model and the fake platform last.
    void TearDown() override {
        window.reset();
        screen.reset();
        EmbeddedEngine::resetForTesting();
        AppModelTest::TearDown();
    }

    // The model as the root screen has it: built, listened to, and its first attempt started.
    void open(Mode mode, int width = phoneWidth, int height = phoneHeight) {
        // Written before make(), so the model starts out in this mode. Switching it afterwards
        // would be a mode change, with notifications of its own.
        fake.settings.setString("qmMode", rawValue(mode));
        make();
        // The fixture's own handler is kept and still called, ahead of the render, so that tests
        // can go on counting notifications in seen while the screen listens too.
        auto record = model->onChange;
        screen = std::make_shared<ConnectController>(fake.platform, model);
        model->onChange = [this, record] {
            record();
            screen->render();
        };
        window = showInWindow(screen->widget(), width, height);
        // The attempt starts once the handler is in place and the window is up, so the screen
        // hears of its first notification as well.
        model->connect();
        run();
    }
    // The model's queued work comes first because it renders the screen; GTK then settles on the
    // new widgets. The other way round, bounds and focus would be read from before the change.
    void run() {
        fake.main.runUntilIdle();
        settle();
    }
    std::vector<std::string> status() { return textsIn(screen->statusBox); }
    // Throws instead of returning null, so a missing text fails the test with that text in the
    // message. A render rebuilds the boxes, so the reference is good only until the next one: look
    // the widget up again after run().
    Gtk::Widget& byText(const std::string& text) {
        Gtk::Widget* w = findByText(screen->widget(), text);
        if (!w)
            throw std::runtime_error("nothing shows \"" + text + "\"");
        return *w;
    }
    // The screenshots are for people to look at: no expectation reads the returned string.
    std::string save(const std::string& name) { return Rendering(screen->widget()).save(name); }
    // Fails the pc attempt in both passes, with a refused probe of the remembered address.
    void failPc() {
        // The standing answer is set first, for requests made from now on; the loop then refuses
        // those already waiting, and runs after each one because a refusal can lead the model to
        // ask again. It ends when nothing is left to complete. Moving the virtual clock by 4
        // seconds lets the attempt run out without real waiting.
        auto refused = fakes::ScriptedHttp::failure("Could not connect: Connection refused");
        fake.http.answerOthers(refused);
        while (fake.http.completeNext(refused))
            run();
        run();
        fake.main.advance(4.0);
        run();
    }

    std::shared_ptr<ConnectController> screen;
    // Declared after screen, so it is also destroyed before it.
    std::unique_ptr<Gtk::Window> window;
};

TEST_F(ConnectScreenTest, FindingShowsSpinnerAndStatusOnlyInEveryMode) {
    for (Mode mode : {Mode::pc, Mode::direct}) {
        SCOPED_TRACE(rawValue(mode));
        fake.http.answerOthers({std::nullopt, std::nullopt, std::nullopt});
        open(mode);
        screen->render(); // an attempt in progress: finding
        if (model->phase().kind() != Phase::Kind::finding)
            continue;
        EXPECT_EQ(status(), std::vector<std::string>{model->status()});
        auto* row = screen->statusBox.get_first_child();
        ASSERT_NE(row, nullptr);
        // The cast gives null for any other kind of widget, so this checks both that the row
        // begins with a spinner and, below, that the spinner is turning.
        auto* spinner = dynamic_cast<Gtk::Spinner*>(row->get_first_child());
        ASSERT_NE(spinner, nullptr);
        EXPECT_TRUE(spinner->get_spinning());
        // The next open() replaces the screen, so the window showing its widgets has to go before
        // that.
        window.reset();
    }
}

TEST_F(ConnectScreenTest, FindingInPcModeAtPhoneAndDeskSize) {
    // Nothing answers yet: the first pass waits on the probe of the remembered address.
    fake.settings.setString("qmAddress", "192.168.1.20:8080");
    open(Mode::pc, phoneWidth, phoneHeight);
    ASSERT_EQ(model->phase().kind(), Phase::Kind::finding);
    EXPECT_EQ(status(), std::vector<std::string>{"Looking for the Quillmere computer\u2026"});
    EXPECT_TRUE(screen->pcBox.get_visible());
    save("connect-finding-phone");
    // The same window grows while the probe is still waiting, so both screenshots show the same
    // phase.
    window->set_default_size(deskWidth, deskHeight);
    settle();
    save("connect-finding-desk");
}

TEST_F(ConnectScreenTest, ColumnAndTilesFollowTheWindowWidth) {
    open(Mode::pc, phoneWidth, phoneHeight);
    auto& root = screen->widget();
    Bounds column = boundsOf(screen->stack, root);
    // With 28 free on both sides, a 390 wide window leaves 390 - 56 = 334 for the column.
    EXPECT_EQ(column.width, connect::columnWidth(phoneWidth));
    EXPECT_EQ(column.x, 28);
    EXPECT_EQ(column.y, 28);
    EXPECT_EQ(screen->tiles.get_orientation(), Gtk::Orientation::VERTICAL);
    Bounds direct = boundsOf(screen->directTile, root), pc = boundsOf(screen->pcTile, root);
    EXPECT_EQ(direct.x, pc.x);
    EXPECT_EQ(pc.y, direct.y + direct.height + 12) << "stacked, 12 apart";
    EXPECT_EQ(direct.width, column.width);
    Rendering(screen->tiles).save("tiles-stacked-phone");

    window->set_default_size(deskWidth, deskHeight);
    settle();
    column = boundsOf(screen->stack, root);
    // The margins alone would leave 1280 - 56 = 1224, so the column is at its upper limit here,
    // with (1280 - 640) / 2 = 320 on either side.
    EXPECT_EQ(column.width, 640);
    EXPECT_EQ(column.x, (deskWidth - 640) / 2) << "centred";
    EXPECT_EQ(screen->tiles.get_orientation(), Gtk::Orientation::HORIZONTAL);
    direct = boundsOf(screen->directTile, root);
    pc = boundsOf(screen->pcTile, root);
    Bounds demo = boundsOf(screen->demoTile, root);
    EXPECT_EQ(direct.y, pc.y);
    EXPECT_EQ(pc.y, demo.y);
    // Three tiles and two gaps of 12 share the 640: 616 / 3 is no whole number, so widths and
    // positions may be one pixel apart.
    EXPECT_NEAR(direct.width, pc.width, 1) << "equal sizes";
    EXPECT_NEAR(pc.width, demo.width, 1);
    EXPECT_EQ(direct.height, pc.height);
    EXPECT_NEAR(pc.x, direct.x + direct.width + 12, 1);
    Rendering(screen->tiles).save("tiles-side-by-side-desk");

    // The axis flips where the column reaches 480: 535 and 536 wide.
    window->set_default_size(535, deskHeight);
    settle();
    // 535 - 56 = 479 stays one short of the limit and 536 - 56 = 480 reaches it, so one pixel of
    // window width turns the row of tiles.
    EXPECT_EQ(screen->stack.get_width(), 479);
    EXPECT_EQ(screen->tiles.get_orientation(), Gtk::Orientation::VERTICAL);
    window->set_default_size(536, deskHeight);
    settle();
    EXPECT_EQ(screen->stack.get_width(), 480);
    EXPECT_EQ(screen->tiles.get_orientation(), Gtk::Orientation::HORIZONTAL);
}

TEST_F(ConnectScreenTest, TheOneTileOfTheModeIsOn) {
    open(Mode::pc, deskWidth, deskHeight);
    EXPECT_FALSE(screen->directTile.on);
    EXPECT_TRUE(screen->pcTile.on);
    EXPECT_FALSE(screen->demoTile.on);
    // The flag and the style class are set apart from each other: a tile takes on its look when it
    // is painted, so a flag without the class would mean a tile that still looks off.
    EXPECT_TRUE(screen->pcTile.has_css_class("qm-on"));
    EXPECT_FALSE(screen->directTile.has_css_class("qm-on"));
    Rendering(screen->tiles).save("tiles-pc-on-desk");
    EXPECT_EQ(textsIn(screen->directTile),
              (std::vector<std::string>{"Direct to the desk", "No computer needed"}));
    EXPECT_EQ(
        textsIn(screen->demoTile),
        (std::vector<std::string>{"Demo", "A pretend X32 to try Quillmere: no desk, no computer"}));
}

TEST_F(ConnectScreenTest, OldSystemsReadNeedsIos13OnTheDirectTile) {
    // Set before open(), which builds the model and the screen from this device.
    fake.device.systemValue = System::iOS(12, 4);
    open(Mode::pc);
    EXPECT_EQ(textsIn(screen->directTile),
              (std::vector<std::string>{"Direct to the desk", "Needs iOS 13 or newer"}));
}

TEST_F(ConnectScreenTest, ATileClickSetsTheModeOnceAndASecondStartsNothing) {
    open(Mode::pc, deskWidth, deskHeight);
    // The pc attempt is brought to its end first, so that nothing of it is still under way when
    // the clicks start attempts of their own.
    failPc();
    click(screen->demoTile);
    run();
    EXPECT_EQ(model->mode(), Mode::demo);
    EXPECT_EQ(fake.settings.stringForKey("qmMode"), "demo");
    EXPECT_TRUE(screen->demoTile.on);
    EXPECT_TRUE(screen->demoTile.has_focus()) << "the keyboard stays on the tile";
    EXPECT_FALSE(screen->pcBox.get_visible()) << "no pc section in demo mode";
    // Taken after run(), when the notifications of the switch to demo are already in, so any
    // growth from here on would come from the second click.
    size_t notified = seen.size();
    click(screen->demoTile);
    run();
    EXPECT_EQ(seen.size(), notified) << "the mode already set: no attempt, no notification";

    click(screen->directTile);
    run();
    EXPECT_EQ(model->mode(), Mode::direct);
    EXPECT_FALSE(screen->pcBox.get_visible()) << "no pc section in direct mode";
    click(screen->pcTile);
    run();
    EXPECT_EQ(model->mode(), Mode::pc);
    EXPECT_TRUE(screen->pcBox.get_visible());
}

TEST_F(ConnectScreenTest, ReturnInTheFieldActsLikeConnect) {
    open(Mode::pc);
    failPc();
    screen->field.set_text("10.0.0.5:8080");
    screen->field.grab_focus();
    pressKey(screen->field, keyReturn);
    fake.main.runUntilIdle();
    EXPECT_TRUE(contains(probed(), "http://10.0.0.5:8080/manifest.webmanifest"));
    EXPECT_FALSE(screen->field.has_focus()) << "editing ended";
    EXPECT_TRUE(byText("Connect").has_focus()) << "the keyboard is on the field's Connect";
    run();
    // failPc() left a refusal as the answer to further requests, so the probe of the typed address
    // fails without more scripting. The message names the host without its port.
    EXPECT_EQ(model->status(), "Nothing answered at 10.0.0.5.");

    screen->field.set_text("10.0.0.6");
    click(byText("Connect"));
    fake.main.runUntilIdle();
    EXPECT_TRUE(contains(probed(), "http://10.0.0.6:8080/manifest.webmanifest"));
}

// In pc mode what became of an address given by hand shows in the panel: a text that is no
// address, and an address that did not answer.
TEST_F(ConnectScreenTest, ThePcPanelSaysWhatBecameOfTheTypedAddress) {
    open(Mode::pc);
    failPc();
    const std::string rejected =
        "That doesn't look like an address. Type it like 192.168.1.20:8080.";
    screen->field.set_text("not an address, surely");
    click(byText("Connect"));
    run();
    ASSERT_EQ(model->status(), rejected);
    auto texts = status();
    // An assertion that ends the test, because the lines below index into the list.
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Can\u2019t reach the Quillmere PC");
    EXPECT_EQ(texts[1], rejected);
    EXPECT_TRUE(byText(rejected).has_css_class("qm-status"));

    screen->field.set_text("10.0.0.5");
    click(byText("Connect"));
    run();
    texts = status();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], "Nothing answered at 10.0.0.5.");
    save("pc-panel-typed-phone");
}

// Retry by keyboard: the rebuilt status box keeps the focus, on the status while the attempt
// runs and on the new Retry once it has failed, so a second Return never reaches the field.
TEST_F(ConnectScreenTest, RetryByKeyboardKeepsTheFocusInTheStatusBox) {
    fake.settings.setString("qmAddress", "192.168.1.20:8080");
    open(Mode::pc);
    failPc();
    screen->field.set_text("10.0.0.9");
    byText("Retry").grab_focus();
    size_t probes = probed().size();
    pressKey(byText("Retry"), keyReturn);
    fake.main.runUntilIdle();
    settle();
    ASSERT_EQ(model->phase().kind(), Phase::Kind::finding);
    EXPECT_GT(probed().size(), probes) << "Return on Retry connects again";
    Gtk::Widget* focus = window->get_focus();
    ASSERT_NE(focus, nullptr);
    // Either the box itself has the focus or something inside it; is_ancestor asks whether the
    // focused widget lies below the box.
    EXPECT_TRUE(focus == &screen->statusBox || focus->is_ancestor(screen->statusBox))
        << "the focus went to " << G_OBJECT_TYPE_NAME(focus->gobj());

    pressKey(screen->statusBox, keyReturn);
    fake.main.runUntilIdle();
    EXPECT_FALSE(contains(probed(), "http://10.0.0.9:8080/manifest.webmanifest"))
        << "the second Return submitted the field";
    EXPECT_EQ(model->phase().kind(), Phase::Kind::finding);

    failPc();
    ASSERT_EQ(model->phase().kind(), Phase::Kind::unreachable);
    // Compared by address with the button found now. The Retry pressed earlier was rebuilt since,
    // so a focus that had merely stayed put would not match.
    EXPECT_EQ(window->get_focus(), &byText("Retry")) << "back on the rebuilt Retry";
    probes = probed().size();
    pressKey(byText("Retry"), keyReturn);
    fake.main.runUntilIdle();
    EXPECT_GT(probed().size(), probes) << "and Return there retries again";
    EXPECT_FALSE(contains(probed(), "http://10.0.0.9:8080/manifest.webmanifest"));
}

TEST_F(ConnectScreenTest, AnEmptyOrOddFieldReachesTheModelAndNothingBreaks) {
    open(Mode::pc);
    failPc();
    const std::string rejected =
        "That doesn't look like an address. Type it like 192.168.1.20:8080.";
    // 4096 characters running from '!' (33) to 'z' (122) over and over: printable, full of
    // punctuation and markup signs, and without a space to wrap at.
    std::string kilobytes;
    for (int i = 0; i < 4096; ++i)
        kilobytes += static_cast<char>('!' + i % 90);
    const std::string odd[] = {"", std::string(4096, 'x'), kilobytes, "  <b>\u2019</b> %s %n \t",
                               "\u202e\u0000x"};
    for (const auto& text : odd) {
        // The size stands for the text in failure messages, which would otherwise print kilobytes;
        // the status below is cut to 80 for the same reason.
        SCOPED_TRACE(text.size());
        screen->field.set_text(text);
        click(byText("Connect"));
        run();
        // use(address:) had it: rejected, or tried and found silent.
        EXPECT_TRUE(model->status() == rejected ||
                    model->status().rfind("Nothing answered at ", 0) == 0)
            << model->status().substr(0, 80);
        // Counted in characters, not bytes, so a sign that takes several bytes in UTF-8 counts
        // once.
        for (const auto& shownText : textsIn(screen->widget()))
            EXPECT_LE(g_utf8_strlen(shownText.c_str(), -1), 401) << "long texts are cut";
        EXPECT_EQ(std::string(screen->field.get_text()), std::string(text.c_str()))
            << "the field keeps what was typed";
    }
}

TEST_F(ConnectScreenTest, PcPanelWithLastAddressAndError) {
    // The panel repeats this address in its fifth text, so it has to be in the settings before the
    // model is built.
    fake.settings.setString("qmAddress", "192.168.1.20:8080");
    open(Mode::pc, phoneWidth, phoneHeight);
    failPc();
    ASSERT_EQ(model->phase().kind(), Phase::Kind::unreachable);
    ASSERT_FALSE(model->lastError().empty());
    auto texts = status();
    ASSERT_GE(texts.size(), 7u);
    EXPECT_EQ(texts[0], "Can\u2019t reach the Quillmere PC");
    EXPECT_EQ(texts[4], "\u2022 Last time it was at 192.168.1.20:8080.");
    EXPECT_EQ(texts[5], "\u2022 If this device has a firewall, it must let the local network "
                        "through: UDP port 5353 to find the PC, and the PC\u2019s port (8080 "
                        "unless the PC shows another).");
    EXPECT_EQ(texts[6], model->lastError());
    EXPECT_EQ(texts.back(), "Retry");
    save("pc-panel-phone");
    window->set_default_size(deskWidth, deskHeight);
    settle();
    save("pc-panel-desk");

    size_t probes = probed().size();
    click(byText("Retry"));
    fake.main.runUntilIdle();
    EXPECT_GT(probed().size(), probes) << "Retry connects again";
}

TEST_F(ConnectScreenTest, DirectPanelWithoutAnEngine) {
    open(Mode::direct, phoneWidth, phoneHeight);
    ASSERT_EQ(model->phase().kind(), Phase::Kind::unreachable);
    // The whole list is compared, which also shows that this panel offers no button: Retry would
    // appear as one more text.
    EXPECT_EQ(status(), (std::vector<std::string>{
                            "This copy of the app can only work through the Quillmere computer.",
                            "Get the newest Quillmere package from the Download page and install "
                            "it: it brings the engine. Until then, choose Through the Quillmere "
                            "computer.",
                            "The device and the desk must be on the same router or Wi-Fi: the "
                            "desk plugged into the sound team\u2019s router with a network cable, "
                            "the device on that router\u2019s Wi-Fi."}));
    EXPECT_FALSE(screen->pcBox.get_visible());
    save("direct-panel-phone");
    window->set_default_size(deskWidth, deskHeight);
    settle();
    save("direct-panel-desk");
}

TEST_F(ConnectScreenTest, DirectPanelReadsTheEngineTheModelHasAlreadyTriedToLoad) {
    // The engine's pieces are in the bundle, but the runtime is no library.
    fake.bundle.folder.addFile("Frameworks/NodeMobile.framework/NodeMobile", "not a library");
    fake.bundle.folder.addFile("nodejs-project/main.js", "// engine\n");
    fake.bundle.folder.addFile("web/index.html", "<!doctype html>\n");
    ::testing::internal::CaptureStderr();
    // The capture starts before open() because the load attempt happens while the model starts.
    // The three renders after it ask about the engine again and must add no second line.
    open(Mode::direct);
    for (int i = 0; i < 3; ++i)
        screen->render();
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0;
         (at = stderrText.find("couldn't open nodejs-mobile", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << "one load attempt in the process, made by the model's start";
    auto texts = status();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Quillmere couldn\u2019t start on this device.");
    EXPECT_EQ(texts[1].rfind("Get the newest Quillmere package", 0), 0u);
}

TEST_F(ConnectScreenTest, DirectPanelOnAnOldSystemLeadsToPcAndDemo) {
    fake.device.systemValue = System::iOS(12, 4);
    fake.device.wordValue = "iPhone";
    open(Mode::direct);
    auto texts = status();
    ASSERT_EQ(texts.size(), 5u);
    // The sentence is put together from the device: the word iPhone and version 12, 4 set above
    // become "This iPhone has iOS 12.4".
    EXPECT_EQ(texts[1], "This iPhone has iOS 12.4. Quillmere can still mix from it through the "
                        "church computer: choose Through the Quillmere computer above.");
    click(byText("Use the Quillmere computer"));
    run();
    EXPECT_EQ(model->mode(), Mode::pc);
    // The first button has led away from the direct panel, so the model goes back to direct to
    // bring up the second one.
    model->setMode(Mode::direct);
    run();
    click(byText("Try the demo (no desk or computer needed)"));
    run();
    EXPECT_EQ(model->mode(), Mode::demo);
}

TEST_F(ConnectScreenTest, DemoFailureOffersTheDemoAgain) {
    // Removed before open(), so the first attempt already finds no demo page.
    std::filesystem::remove(fake.bundle.folder.path() + "/demo/index.html");
    open(Mode::demo, phoneWidth, phoneHeight);
    ASSERT_EQ(model->phase().kind(), Phase::Kind::unreachable);
    EXPECT_EQ(status(), (std::vector<std::string>{"This copy of the app has no demo. Get the "
                                                  "newest Quillmere app from the Download page.",
                                                  "Open the demo again"}));
    auto* title = screen->statusBox.get_first_child();
    EXPECT_TRUE(title->has_css_class("qm-status-failed"));
    save("demo-failure-phone");
    window->set_default_size(deskWidth, deskHeight);
    settle();
    save("demo-failure-desk");
    // With the page back in the bundle the same button succeeds, so a new attempt must look at the
    // bundle again instead of remembering the failure.
    fake.bundle.folder.addFile("demo/index.html", "<!doctype html>\n");
    click(byText("Open the demo again"));
    fake.main.runUntilIdle();
    EXPECT_TRUE(model->phase().isConnected());
}

TEST_F(ConnectScreenTest, FoundComputersAreButtonsThatUseTheirFirstUrl) {
    open(Mode::pc, phoneWidth, phoneHeight);
    EXPECT_FALSE(screen->foundBox.get_visible()) << "no heading for an empty list";
    announce("Quillmere on Desk PC", "10.0.0.5");
    announce("Quillmere on Booth", "10.0.0.6");
    announce("Quillmere on Office", "10.0.0.7");
    run();
    ASSERT_EQ(model->found().size(), 3u);
    auto texts = textsIn(screen->foundBox);
    ASSERT_EQ(texts.size(), 4u);
    // The heading comes first, then one button per computer. Names are taken from model->found(),
    // so the test holds whatever order the model lists them in.
    EXPECT_EQ(texts[0], "Quillmere computers on this network");
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(texts[i + 1], model->found()[i].name + "  \u203a");
    save("pc-found-phone");
    // Copied before the click, because the attempt makes the list again. The address ends in a
    // slash, so the file name can simply be added.
    std::string second = model->found()[1].urls.front().absoluteString();
    click(byText(model->found()[1].name + "  \u203a"));
    fake.main.runUntilIdle();
    EXPECT_TRUE(contains(probed(), second + "manifest.webmanifest"));
    // The list is made again for the attempt: the keyboard is on the same computer's button.
    EXPECT_TRUE(byText(model->found()[1].name + "  \u203a").has_focus());
}

TEST_F(ConnectScreenTest, RenderRebuildsTheBoxesWhole) {
    open(Mode::pc);
    failPc();
    auto before = status();
    for (int i = 0; i < 3; ++i)
        screen->render();
    EXPECT_EQ(status(), before);
    int children = 0;
    for (auto* c = screen->statusBox.get_first_child(); c; c = c->get_next_sibling())
        ++children;
    // One child per text: a widget left over from an earlier render would raise this count even if
    // it showed no text.
    EXPECT_EQ(children, static_cast<int>(before.size()));
}

// Built without the fixture, whose open() asks for the widget right away. Here render() comes
// first and must leave the status box and the field untouched; widget() then fills in the field
// without another render.
TEST(ConnectScreenBeforeLoad, RenderDoesNothingUntilTheWidgetIsBuilt) {
    startGtk();
    fakes::FakePlatform fake;
    auto model = AppModel::make(fake.platform);
    ConnectController screen(fake.platform, model);
    screen.render();
    EXPECT_EQ(screen.statusBox.get_first_child(), nullptr);
    EXPECT_EQ(screen.field.get_placeholder_text(), "");
    screen.widget();
    EXPECT_EQ(screen.field.get_placeholder_text(),
              "Address shown on the PC, e.g. 192.168.1.20:8080");
    EXPECT_EQ(screen.field.get_input_purpose(), Gtk::InputPurpose::URL);
}

} // namespace
} // namespace qm::testing
