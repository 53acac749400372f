// The web screen in the real WebKit view: the user agent the page sees, where links go, a
// lost server, a crashed page, closing. Pages come from libsoup servers of the test on
// 127.0.0.1 and 127.0.0.2.
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ManifestServer.h"
#include "ManualQueue.h"
#include "SilentPort.h"
#include "TempFolder.h"
#include "Theme.h"
#include "WebScreenFixture.h"

namespace qm {
namespace {

using mainloop::Answer;
using mainloop::ManifestServer;
using testing::settleUntil;
using testing::WebScreenTest;

Answer html(const std::string& body) {
    return Answer{200, body, "", "text/html"};
}

class WebScreen : public WebScreenTest {};

TEST_F(WebScreen, APageThatNeverAnswersShowsTheBackgroundAndIsLostAfterSixtySeconds) {
    fakes::ManualQueue manual;
    Platform onManualTime = platform.with({.main = &manual});
    screenPlatform = &onManualTime;
    mainloop::SilentPort silent;
    present(Url::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/").value());
    spin(0.5);

    // No white flash while the page is on its way: the view shows the app's background.
    testing::Rendering shot(screen->widget());
    const auto& bg = Theme::background();
    for (auto [x, y] : {std::pair{10, 10}, {195, 422}, {380, 834}}) {
        testing::Pixel p = shot.at(x, y);
        EXPECT_NEAR(p.red, bg.red * 255, 2) << x << "," << y;
        EXPECT_NEAR(p.green, bg.green * 255, 2);
        EXPECT_NEAR(p.blue, bg.blue * 255, 2);
    }

    manual.advance(59.9);
    EXPECT_EQ(lost, 0);
    manual.advance(0.2);
    EXPECT_EQ(lost, 1);
    spin(0.5); // the stopped load's cancellation comes and is ignored
    manual.runUntilIdle();
    EXPECT_EQ(lost, 1);
    // A screen closed while its page is on the way reports nothing when the time is up.
    screen->close();
    window.reset();
    screen.reset();
    present(Url::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/again").value());
    spin(0.3);
    screen->close();
    manual.advance(61);
    spin(0.3);
    manual.runUntilIdle();
    EXPECT_EQ(lost, 1);

    // The screen goes before the queue it was made on.
    manual.runUntilIdle();
    window.reset();
    screen.reset();
    manual.runUntilIdle();
}

TEST_F(WebScreen, AFilePageReachesItsOwnFolderOnly) {
    fakes::TempFolder site;
    site.addFile("demo/index.html", "<!doctype html><title>inside</title>");
    site.addFile("demo/second.html", "<!doctype html><title>second</title>");
    site.addFile("outside.html", "<!doctype html><title>outside</title>");
    show(Url::fileUrl(site.path() + "/demo/index.html"));
    ASSERT_TRUE(settleUntil([&] { return title() == "inside"; }));
    evaluate("location.href = 'second.html'; 'ok'");
    ASSERT_TRUE(settleUntil([&] { return title() == "second"; }));
    evaluate("location.href = '../outside.html'; 'ok'");
    spin(1);
    EXPECT_EQ(title(), "second");
    evaluate("fetch('../outside.html').then((r) => r.text()).then("
             "() => { document.title = 'read' }, () => { document.title = 'refused' }); 'ok'");
    ASSERT_TRUE(settleUntil([&] { return title() != "second"; }));
    EXPECT_EQ(title(), "refused");
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(opened.empty());
}

TEST_F(WebScreen, ThePageSeesWebKitsUserAgentEndingInTheApplicationName) {
    ManifestServer desk({{"/pc", html("<!doctype html><title>pc</title>")},
                         {"/direct", html("<!doctype html><title>direct</title>")}});
    for (bool direct : {false, true}) {
        show(Url::parse(desk.base(direct ? "/direct" : "/pc")).value(), direct);
        // The agent can be read before the page's request has reached the server.
        ASSERT_TRUE(settleUntil([&] { return title() == (direct ? "direct" : "pc"); }));
        const std::string name = direct ? " QuillmereApp/1.4 QuillmereDirect" : " QuillmereApp/1.4";
        std::string agent = evaluate("navigator.userAgent");
        EXPECT_TRUE(agent.starts_with("Mozilla/5.0 ")) << agent;
        EXPECT_TRUE(agent.ends_with("Safari/605.1.15" + name)) << agent;
        // By path: a late request of the page before (its icon) may come in after this one.
        EXPECT_EQ(desk.headersOf(direct ? "/direct" : "/pc")["User-Agent"], agent);
        TearDown();
    }
    show(Url::fileUrl(testing::resourceFolder("demo") + "/index.html"));
    EXPECT_TRUE(evaluate("navigator.userAgent")
                    .ends_with("Safari/605.1.15 QuillmereApp/1.4 QuillmereDemo"));
}

TEST_F(WebScreen, AScreenOnAnEarlyViewShowsItsPageAsItsOwnAndGoingBackStaysThere) {
    ManifestServer desk({{"/pc", html("<!doctype html><title>pc</title>")}});
    early = WebController::startEarly(platform.bundle);
    WebKitWebView* blank = early.get();
    ASSERT_TRUE(settleUntil([&] { return !webkit_web_view_is_loading(blank); }));
    show(Url::parse(desk.base("/pc")).value());
    EXPECT_EQ(view(), blank);
    // The title can come a moment after the load is reported finished, on a loaded machine.
    EXPECT_TRUE(settleUntil([&] { return title() == "pc"; })) << title();
    std::string agent = evaluate("navigator.userAgent");
    EXPECT_TRUE(agent.ends_with("Safari/605.1.15 QuillmereApp/1.4")) << agent;
    EXPECT_EQ(desk.lastHeaders().at("User-Agent"), agent);
    evaluate("history.back(); 'ok'");
    spin(0.5);
    EXPECT_EQ(currentUri(), desk.base("/pc"));
    EXPECT_EQ(title(), "pc");
    EXPECT_EQ(lost, 0);
}

class WebScreenLinks : public WebScreen {
protected:
    static std::string link(const std::string& id, const std::string& href) {
        return "<a id=" + id + " href='" + href + "'>" + id + "</a> ";
    }
    void SetUp() override {
        away = std::make_unique<ManifestServer>(
            std::map<std::string, Answer>{{"/away.html", html("<title>away</title>")},
                                          {"/win.html", html("<title>win</title>")},
                                          {"/post", html("<title>posted</title>")},
                                          {"/inframe.html", html("<title>inframe</title>")}},
            "127.0.0.2");
        const std::string there = away->base("");
        offline = "http://127.0.0.2:" + std::to_string(mainloop::refusedPort()) + "/gone.html";
        slowly = "http://127.0.0.2:" + std::to_string(slow.port()) + "/slow.html";
        desk = std::make_unique<ManifestServer>(std::map<std::string, Answer>{
            {"/",
             html("<!doctype html><title>links</title>" + link("port", other.base("/other.html")) +
                  link("away", there + "/away.html") + link("part", there + "/away.html#part") +
                  link("offline", offline) + link("slow", slowly) + link("hop", "/hop") +
                  link("win", there + "/win.html' target='_blank") +
                  link("mail", "mailto:desk@example.org") + link("tel", "tel:+441234567890") +
                  "<form method=post action='" + there +
                  "/post'><input name=x value=1>"
                  "<button id=send>send</button></form>"
                  "<iframe id=frame src='/framed.html'></iframe>")},
            {"/framed.html", html("<a id=in href='" + there + "/inframe.html'>in</a>")},
            {"/hop", Answer{302, "", there + "/away.html"}}});
        show(Url::parse(desk->base("/")).value());
        ASSERT_TRUE(settleUntil([&] { return title() == "links"; }));
        pageUri = currentUri();
    }
    void click(const std::string& script) { evaluate(script + ".click(); 'clicked'"); }

    ManifestServer other{{{"/other.html", html("<title>other</title>")}}};
    mainloop::SilentPort slow{"127.0.0.2"};
    std::unique_ptr<ManifestServer> away;
    std::unique_ptr<ManifestServer> desk;
    std::string offline, slowly;
    std::string pageUri;
};

TEST_F(WebScreenLinks, ALinkToTheSameHostOnAnotherPortStays) {
    click("document.getElementById('port')");
    ASSERT_TRUE(settleUntil([&] { return title() == "other"; }));
    EXPECT_EQ(currentUri(), other.base("/other.html"));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(lost, 0);
}

// Each way a person's click can take the main frame to another host: the system gets the URL
// at once, the page stays, and the other host hears nothing of it (the app sends nothing).
TEST_F(WebScreenLinks, AMainFrameNavigationToAnotherHostGoesToTheSystemBeforeAnythingIsSent) {
    const struct {
        const char* element;
        std::string handed;
    } cases[] = {
        {"away", away->base("/away.html")},
        {"part", away->base("/away.html#part")},
        {"hop", away->base("/away.html")}, // a redirect from the page's own host
        {"send", away->base("/post")},     // a form posted there
        {"slow", slowly},                  // a host that takes the connection and never answers
        {"offline", offline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        opened.clear();
        click("document.getElementById('" + std::string(c.element) + "')");
        ASSERT_TRUE(settleUntil([&] { return !opened.empty(); }, 5));
        spin(0.5);
        EXPECT_EQ(opened, std::vector<std::string>{c.handed});
        EXPECT_EQ(currentUri(), pageUri);
        EXPECT_EQ(title(), "links");
    }
    EXPECT_EQ(away->requests(), 0) << "the other host heard of it";
    EXPECT_EQ(slow.connections(), 0);
    EXPECT_EQ(lost, 0);
}

// What the view cannot show goes to the system as a link to another host does, and the page
// is not lost over it.
TEST_F(WebScreenLinks, AMailOrPhoneLinkGoesToTheSystemAndThePageStays) {
    click("document.getElementById('mail')");
    click("document.getElementById('tel')");
    ASSERT_TRUE(settleUntil([&] { return opened.size() == 2; }));
    spin(0.5);
    EXPECT_EQ(opened, (std::vector<std::string>{"mailto:desk@example.org", "tel:+441234567890"}));
    EXPECT_EQ(currentUri(), pageUri);
    EXPECT_EQ(lost, 0);
}

TEST_F(WebScreenLinks, TheSameLinkInsideAFrameLoadsInTheFrame) {
    click("document.getElementById('frame').contentDocument.getElementById('in')");
    ASSERT_TRUE(settleUntil([&] { return away->hits("/inframe.html") == 1; }));
    spin(0.5);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(currentUri(), pageUri);
    EXPECT_EQ(lost, 0);
}

TEST_F(WebScreenLinks, AWindowOpeningLinkGoesToTheSystem) {
    click("document.getElementById('win')");
    ASSERT_TRUE(settleUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{away->base("/win.html")});
    EXPECT_EQ(currentUri(), pageUri);
    EXPECT_EQ(away->requests(), 0);
    EXPECT_EQ(lost, 0);
}

// The popovers shown inside `root` (WebKit's context menu is one, parented to the view).
int shownPopovers(GtkWidget* root) {
    int count = GTK_IS_POPOVER(root) && gtk_widget_get_visible(root) ? 1 : 0;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child;
         child = gtk_widget_get_next_sibling(child))
        count += shownPopovers(child);
    return count;
}

TEST_F(WebScreen, TheMixingPageShowsNoBrowserMenuUnlessADeveloperAsksForTheInspector) {
    ManifestServer desk({{"/", html("<!doctype html><title>menu</title><body style='height:"
                                    "100vh'><a id=link href='/x'>a link</a><p>text</p>")}});
    for (bool developer : {false, true}) {
        SCOPED_TRACE(developer ? "QUILLMERE_WEB_INSPECTOR=1" : "no variable");
        if (developer)
            g_setenv("QUILLMERE_WEB_INSPECTOR", "1", TRUE);
        show(Url::parse(desk.base("/")).value());
        g_unsetenv("QUILLMERE_WEB_INSPECTOR");
        ASSERT_TRUE(settleUntil([&] { return title() == "menu"; }));
        const int menus = shownPopovers(GTK_WIDGET(view()));
        // A right click on the page and on a link (a long press on a touch screen asks the
        // same).
        for (auto [x, y] : {std::pair{195, 400}, {20, 15}}) {
            testing::clickAt(screen->widget(), x, y, 3);
            spin(0.5);
            EXPECT_EQ(shownPopovers(GTK_WIDGET(view())), menus + (developer ? 1 : 0))
                << "at " << x << "," << y;
            testing::pressKey(screen->widget(), 0xff1b); // XK_Escape closes one that showed
        }
        EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view())),
                  developer);
        EXPECT_EQ(currentUri(), desk.base("/"));
        TearDown();
    }
}

// A page's own script, with nobody's click behind it, opens nothing: its navigations of the
// main frame to another host (here 20 of them) and to what the view cannot show are cancelled
// before anything is sent, and the page stays. A frame's script still takes its frame where
// it likes.
TEST_F(WebScreen, AScriptsOwnNavigationsToOtherHostsOpenNothing) {
    ManifestServer away({{"/away.html", html("<title>away</title>")},
                         {"/inframe.html", html("<title>inframe</title>")}},
                        "127.0.0.2");
    const std::string there = away.base("");
    ManifestServer desk(
        {{"/", html("<!doctype html><title>script</title><iframe src='/framed.html'></iframe>"
                    "<script>window.tries = 0; const go = () => {"
                    "  location.href = ++window.tries % 5 ? '" +
                    there +
                    "/away.html?' + "
                    "      window.tries : 'mailto:desk@example.org';"
                    "  if (window.tries < 20) setTimeout(go, 50);"
                    "}; setTimeout(go, 1500);</script>")},
         {"/framed.html", html("<script>setTimeout(() => location.href = '" + there +
                               "/inframe.html', 300)</script>")}});
    show(Url::parse(desk.base("/")).value());
    ASSERT_TRUE(settleUntil([&] { return away.hits("/inframe.html") == 1; }));
    ASSERT_TRUE(settleUntil([&] { return evaluate("String(window.tries)") == "20"; }));
    spin(1);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(away.hits("/away.html"), 0);
    EXPECT_EQ(currentUri(), desk.base("/"));
    EXPECT_EQ(title(), "script");
    EXPECT_EQ(lost, 0);
}

TEST_F(WebScreen, APageWhoseServerIsGoneIsLostOnceAndWebKitShowsNoPageOfItsOwn) {
    show(Url::parse("http://127.0.0.1:" + std::to_string(mainloop::refusedPort()) + "/").value());
    ASSERT_TRUE(settleUntil([&] { return lost > 0; }));
    spin(1);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(evaluate("document.body ? document.body.innerText : ''"), "");
}

TEST_F(WebScreen, KillingTheWebProcessReloadsAWebPage) {
    // Each document the page makes gets a title of its own.
    ManifestServer desk({{"/", html("<!doctype html><script>document.title = "
                                    "'page ' + Math.random()</script>")}});
    show(Url::parse(desk.base("/")).value());
    const std::string before = title();
    ASSERT_GT(killWebProcesses(), 0);
    ASSERT_TRUE(waitForLoads(2));
    ASSERT_TRUE(settleUntil([&] { return title().starts_with("page "); }));
    EXPECT_NE(title(), before);
    EXPECT_EQ(currentUri(), desk.base("/"));
    EXPECT_EQ(lost, 0);
}

TEST_F(WebScreen, KillingTheWebProcessReloadsAFilePage) {
    show(Url::fileUrl(testing::resourceFolder("demo") + "/index.html"));
    ASSERT_TRUE(settleUntil([&] { return title() == "Quillmere demo"; }));
    ASSERT_GT(killWebProcesses(), 0);
    ASSERT_TRUE(waitForLoads(2));
    ASSERT_TRUE(settleUntil([&] { return title() == "Quillmere demo"; }));
    EXPECT_EQ(evaluate("document.querySelectorAll('.strip').length > 0"), "true");
    EXPECT_EQ(lost, 0);
}

TEST_F(WebScreen, AfterCloseTheBridgeIsGoneAndTheDisplayMayDimAgain) {
    ManifestServer desk({{"/", html("<!doctype html><title>page</title>")}});
    show(Url::parse(desk.base("/")).value());
    EXPECT_EQ(idleHolds, 1);
    EXPECT_EQ(idleReleases, 0);
    const std::string post =
        "try { window.webkit.messageHandlers.qmApp.postMessage({cmd: 'mode', mode: 'demo'}); "
        "'posted' } catch (e) { 'refused' }";
    EXPECT_EQ(evaluate(post), "posted");
    ASSERT_TRUE(settleUntil([&] { return !modes.empty(); }));
    screen->close();
    EXPECT_EQ(idleReleases, 1);
    EXPECT_EQ(evaluate(post), "refused");
    spin(0.5);
    EXPECT_EQ(modes, std::vector<Mode>{Mode::demo});
}

} // namespace
} // namespace qm
