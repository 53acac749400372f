// The bundled pages against the bridge in the real view: the mixing page (web/) served with
// a monitor stream, the demo page (demo/) from its file URL. Screenshots at a phone-sized and
// a desk-sized window are saved for people to look at.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PcmStreamServer.h"
#include "WebScreenFixture.h"

namespace qm {
namespace {

using testing::settleUntil;
using testing::StreamStep;
using testing::WebScreenTest;

struct Size {
    const char* name;
    int width;
    int height;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file of the web folder on its path, "/" for index.html, and the two lists the engine
// answers: the mixer's strips and the monitor's sources.
std::map<std::string, std::string> webFolder() {
    std::map<std::string, std::string> pages;
    const std::filesystem::path root = testing::resourceFolder("web");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        pages["/" + std::filesystem::relative(entry.path(), root).string()] =
            readFile(entry.path());
    }
    pages["/"] = pages["/index.html"];
    nlohmann::json strips = nlohmann::json::array();
    for (int i = 1; i <= 8; ++i)
        strips.push_back({{"name", "Ch " + std::to_string(i)}, {"fader", 0.75}, {"mute", i == 3}});
    pages["/api/mixer"] = nlohmann::json({{"strips", strips}}).dump();
    pages["/api/sources"] =
        R"({"sources":[{"id":"tone","name":"Test tone"},{"id":"main","name":"Main mix"}]})";
    return pages;
}

std::vector<std::string> quietChunks(size_t count) {
    std::string chunk;
    for (int i = 0; i < 480; ++i) {
        int16_t v = static_cast<int16_t>((i % 48) * 200 - 4800);
        for (int c = 0; c < 2; ++c) {
            chunk.push_back(static_cast<char>(v & 0xff));
            chunk.push_back(static_cast<char>((v >> 8) & 0xff));
        }
    }
    return std::vector<std::string>(count, chunk);
}

class Pages : public WebScreenTest, public ::testing::WithParamInterface<Size> {
protected:
    std::string text(const std::string& id) {
        return evaluate("document.getElementById('" + id + "').textContent");
    }
    bool hidden(const std::string& id) {
        return evaluate("String(document.getElementById('" + id + "').hidden)") == "true";
    }
    void click(const std::string& selector) {
        evaluate("document.querySelector(\"" + selector + "\").click(); 'ok'");
    }
    void screenshot(const std::string& page) {
        spin(0.5); // let the page paint what it last changed
        std::string path =
            testing::renderedWhenDrawn(screen->widget()).save(page + "-" + GetParam().name);
        std::printf("screenshot: %s\n", path.c_str());
    }
};

TEST_P(Pages, TheMixingPagePlaysTheMonitorThroughTheBridge) {
    testing::PcmStreamServer server(
        testing::pacedStream(R"({"rate":48000,"bits":16,"src":"Main mix"})", quietChunks(600),
                             10'000'000),
        webFolder());
    show(Url::parse(server.pageUrl("/")).value(), true, GetParam().width, GetParam().height);
    ASSERT_TRUE(settleUntil([&] { return title() == "Quillmere"; }));
    ASSERT_TRUE(settleUntil([&] { return !hidden("modes"); })) << "the page's script did not run";
    EXPECT_TRUE(hidden("outside"));
    ASSERT_TRUE(settleUntil([&] { return text("source").find("Main mix") != std::string::npos; }));
    EXPECT_EQ(evaluate("String(document.querySelectorAll('.strip').length)"), "8");

    click("#listen");
    ASSERT_TRUE(settleUntil([&] { return text("stream-state") == "Playing"; }, 15));
    EXPECT_EQ(text("stream-format"), "48000 Hz, 16-bit, Main mix");
    EXPECT_TRUE(text("stream-buffer").ends_with(" ms"));
    EXPECT_EQ(text("listen"), "Stop");
    // On open the page tells the server which source, rate and width it wants.
    ASSERT_TRUE(settleUntil([&] { return !server.receivedTexts().empty(); }));
    EXPECT_EQ(nlohmann::json::parse(server.receivedTexts()[0]),
              nlohmann::json({{"src", "tone"}, {"rate", 48000}, {"bits", 16}}));
    screenshot("web-page");

    click("#listen");
    ASSERT_TRUE(settleUntil([&] { return server.clientCloseCode() != 0; }));
    EXPECT_EQ(server.clientCloseCode(), 1000);
    EXPECT_EQ(text("stream-state"), "Stopped");
    EXPECT_EQ(text("listen"), "Listen");

    click("#modes button[data-mode=demo]");
    ASSERT_TRUE(settleUntil([&] { return !modes.empty(); }));
    EXPECT_EQ(modes, std::vector<Mode>{Mode::demo});
    EXPECT_EQ(lost, 0);
}

// With no sound this device can play (SDL with a driver no machine has), the mixing page stops
// the stream it cannot play and shows the failure as its state, whatever the player's status
// ticks would have said since.
TEST_P(Pages, TheMixingPageShowsThatThisDeviceCannotPlay) {
    // SDL reads it as its audio starts, on the player's first header.
    struct Driver {
        Driver() { setenv("SDL_AUDIODRIVER", "no-such-driver", 1); }
        ~Driver() {
            if (before)
                setenv("SDL_AUDIODRIVER", before->c_str(), 1);
            else
                unsetenv("SDL_AUDIODRIVER");
        }
        std::optional<std::string> before =
            std::getenv("SDL_AUDIODRIVER")
                ? std::optional<std::string>(std::getenv("SDL_AUDIODRIVER"))
                : std::nullopt;
    } driver;
    screenPlatform = &devicePlatform;
    testing::PcmStreamServer server(
        testing::pacedStream(R"({"rate":48000,"bits":16,"src":"Main mix"})", quietChunks(600),
                             10'000'000),
        webFolder());
    show(Url::parse(server.pageUrl("/")).value(), true, GetParam().width, GetParam().height);
    ASSERT_TRUE(settleUntil([&] { return !hidden("modes"); })) << "the page's script did not run";

    click("#listen");
    EXPECT_TRUE(settleUntil([&] { return text("stream-state") == "Failed"; }, 15))
        << text("stream-state");
    EXPECT_TRUE(text("monitor-message").starts_with("This device could not start its audio: "))
        << text("monitor-message");
    EXPECT_EQ(text("listen"), "Listen");
    ASSERT_TRUE(settleUntil([&] { return server.clientCloseCode() != 0; }))
        << "the page stops the stream";
    EXPECT_EQ(server.clientCloseCode(), 1000);
    // Later on (the player ticked twice a second while the stream ran) it still says so.
    spin(2);
    EXPECT_EQ(text("stream-state"), "Failed");
    EXPECT_EQ(text("stream-buffer"), "\u2013");
    screenshot("web-page-no-sound");
}

TEST_P(Pages, TheDemoPageRunsFromItsFileWithNoNetworkAndAsksForTheRealModes) {
    std::vector<std::string> requested;
    screenSetUp = [&](WebKitWebView* view) {
        g_signal_connect(view, "resource-load-started",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource,
                                        WebKitURIRequest*, gpointer data) {
                             static_cast<std::vector<std::string>*>(data)->push_back(
                                 webkit_web_resource_get_uri(resource));
                         }),
                         &requested);
    };
    show(Url::fileUrl(testing::resourceFolder("demo") + "/index.html"), false, GetParam().width,
         GetParam().height);
    ASSERT_TRUE(settleUntil([&] { return title() == "Quillmere demo"; }));
    EXPECT_FALSE(hidden("modes"));
    EXPECT_TRUE(hidden("outside"));
    EXPECT_EQ(evaluate("String(document.querySelectorAll('.strip').length > 0)"), "true");
    ASSERT_FALSE(requested.empty());
    for (const auto& uri : requested)
        EXPECT_TRUE(uri.starts_with("file://" + testing::resourceFolder("demo") + "/")) << uri;
    screenshot("demo-page");

    click("#mode-direct");
    click("#mode-pc");
    ASSERT_TRUE(settleUntil([&] { return modes.size() == 2; }));
    EXPECT_EQ(modes, (std::vector<Mode>{Mode::direct, Mode::pc}));
    EXPECT_EQ(lost, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, Pages,
                         ::testing::Values(Size{"phone", 390, 844}, Size{"desk", 1280, 800}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qm
