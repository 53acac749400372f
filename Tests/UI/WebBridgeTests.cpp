// The page bridge in the real view: a page drives the monitor against a stream server of the
// test's own and hears every event back; the handler's timing; pages that post floods, huge,
// deep, cyclic or non-finite bodies.
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "ManifestServer.h"
#include "PcmStreamServer.h"
#include "WebScreenFixture.h"

namespace qm {
namespace {

using mainloop::Answer;
using mainloop::ManifestServer;
using testing::settleUntil;
using testing::StreamStep;
using testing::WebScreenTest;

constexpr int64_t chunkNs = 10'000'000;
constexpr size_t framesPerChunk = 480; // 10 ms at 48 kHz

int16_t sampleAt(size_t frame, int channel) {
    int value = static_cast<int>((frame * 37) % 20000) - 10000 + 1;
    return static_cast<int16_t>(channel == 0 ? value : -value);
}

std::vector<std::string> pcmChunks(size_t count) {
    std::vector<std::string> chunks;
    size_t frame = 0;
    for (size_t c = 0; c < count; ++c) {
        std::string chunk;
        for (size_t i = 0; i < framesPerChunk; ++i, ++frame) {
            for (int channel = 0; channel < 2; ++channel) {
                uint16_t bits = static_cast<uint16_t>(sampleAt(frame, channel));
                chunk.push_back(static_cast<char>(bits & 0xff));
                chunk.push_back(static_cast<char>(bits >> 8));
            }
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// The page reports every event back to its server, numbered in the order it heard them.
const char* bridgePage = R"(<!doctype html><title>bridge</title><script>
let heard = 0;
window.__qmAudio = (event) => {
  fetch('/report', {method: 'POST', body: JSON.stringify({n: ++heard, event})});
};
window.post = (message) => window.webkit.messageHandlers.qmAudio.postMessage(message);
</script>)";

class WebBridge : public WebScreenTest {
protected:
    std::vector<nlohmann::json> reports(const testing::PcmStreamServer& server) const {
        std::vector<nlohmann::json> out;
        for (const auto& body : server.posted())
            out.push_back(nlohmann::json::parse(body));
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a["n"] < b["n"]; });
        return out;
    }
    // Whether the page has reported an event that WHICH picks.
    bool reported(const testing::PcmStreamServer& server,
                  const std::function<bool(const nlohmann::json&)>& which) const {
        auto all = reports(server);
        return std::any_of(all.begin(), all.end(),
                           [&](const auto& r) { return which(r["event"]); });
    }
};

TEST_F(WebBridge, APageStreamsThroughTheMonitorAndHearsEveryEventInOrder) {
    const size_t chunkCount = 150;
    auto chunks = pcmChunks(chunkCount);
    testing::PcmStreamServer server(
        testing::pacedStream(R"({"rate":48000,"bits":16,"src":"main"})", chunks, chunkNs),
        {{"/bridge.html", bridgePage}});
    show(Url::parse(server.pageUrl("/bridge.html")).value());
    ASSERT_TRUE(settleUntil([&] { return title() == "bridge"; }));

    evaluate("post({cmd: 'start', path: '/monitor'}); 'ok'");
    auto playingReported = [&] {
        return reported(server, [](const auto& event) {
            return event["event"] == "status" && event["playing"] == true;
        });
    };
    ASSERT_TRUE(settleUntil(playingReported, 20));
    evaluate("post({cmd: 'send', text: '{\"src\":\"talkback\"}'}); 'ok'");
    ASSERT_TRUE(settleUntil([&] { return !server.receivedTexts().empty(); }));
    ASSERT_TRUE(settleUntil([&] { return server.stepsSent() == int(chunkCount + 1); }, 20));
    evaluate("post({cmd: 'stop'}); 'ok'");
    ASSERT_TRUE(settleUntil([&] { return server.clientCloseCode() != 0; }));
    spin(0.6);

    EXPECT_EQ(server.clientCloseCode(), 1000);
    EXPECT_EQ(server.receivedTexts(), std::vector<std::string>{"{\"src\":\"talkback\"}"});
    EXPECT_EQ(server.connections(), 1);

    auto all = reports(server);
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i]["n"], i + 1) << "a report went missing";
    std::vector<nlohmann::json> events;
    for (const auto& r : all)
        if (r["event"]["event"] != "status")
            events.push_back(r["event"]);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], nlohmann::json({{"event", "open"}}));
    EXPECT_EQ(
        events[1],
        nlohmann::json({{"event", "header"}, {"rate", 48000.0}, {"bits", 16}, {"src", "main"}}));
    // Status events come twice a second with the buffer and the player's state, until stop.
    auto firstPlaying = std::find_if(all.begin(), all.end(), [](const auto& r) {
        return r["event"]["event"] == "status" && r["event"]["playing"] == true;
    });
    ASSERT_NE(firstPlaying, all.end());
    EXPECT_TRUE((*firstPlaying)["event"]["bufferMs"].is_number_integer());
    EXPECT_GE((*firstPlaying)["event"]["bufferMs"].get<int>(), 0);
    auto headerAt = std::find_if(all.begin(), all.end(),
                                 [](const auto& r) { return r["event"]["event"] == "header"; });
    EXPECT_LT(headerAt, firstPlaying);
    const size_t reportsAtStop = server.posted().size();
    spin(1.2);
    EXPECT_LE(server.posted().size(), reportsAtStop + 1) << "status went on after stop";

    // What the capture sink played is what the server sent, from the first sound on.
    std::vector<float> played = sink->recorded();
    size_t first = 0;
    while (first < played.size() && played[first] == 0.0f)
        ++first;
    first -= first % 2;
    const size_t frames = 100 * framesPerChunk; // all of it had played before stop
    ASSERT_GE(played.size() - first, frames * 2);
    for (size_t f = 0; f < frames; ++f)
        for (int channel = 0; channel < 2; ++channel)
            ASSERT_EQ(played[first + 2 * f + channel], sampleAt(f, channel) / 32768.0f)
                << "frame " << f;
}

TEST_F(WebBridge, TheStreamPathIsResolvedAgainstThePagesCurrentUrl) {
    testing::PcmStreamServer server(
        testing::pacedStream(R"({"rate":48000,"bits":16})", pcmChunks(5), chunkNs),
        {{"/bridge.html", bridgePage}});
    show(Url::parse(server.pageUrl("/bridge.html")).value());
    ASSERT_TRUE(settleUntil([&] { return title() == "bridge"; }));
    // Against the page as loaded "live" would be /live, which serves nothing; after the
    // in-page move it is /monitor/deck/live, on the stream's path.
    evaluate("history.pushState(null, '', '/monitor/deck/page.html'); "
             "post({cmd: 'start', path: 'live'}); 'ok'");
    ASSERT_TRUE(settleUntil([&] { return server.connections() == 1; }));
    // The server counts the connection as it answers the upgrade; a stop before the monitor
    // has read that answer gives the attempt up without a close frame. Stop once it is open.
    ASSERT_TRUE(settleUntil([&] {
        return reported(server, [](const auto& event) { return event["event"] == "open"; });
    }));
    evaluate("post({cmd: 'stop'}); 'ok'");
    ASSERT_TRUE(settleUntil([&] { return server.clientCloseCode() == 1000; }));
}

// The page that started a stream is the only one that knows of it: when its web process dies
// and the page loads again, or it loads another page of its own, the stream stops (1000).
TEST_F(WebBridge, ANewPageStopsTheStreamOfThePageBefore) {
    for (const char* how : {"crash", "navigation"}) {
        SCOPED_TRACE(how);
        testing::PcmStreamServer server(
            testing::pacedStream(R"({"rate":48000,"bits":16})", pcmChunks(3000), chunkNs),
            {{"/bridge.html", bridgePage}});
        show(Url::parse(server.pageUrl("/bridge.html")).value());
        ASSERT_TRUE(settleUntil([&] { return title() == "bridge"; }));
        evaluate("post({cmd: 'start', path: '/monitor'}); 'ok'");
        ASSERT_TRUE(settleUntil([&] {
            return reported(server, [](const auto& event) { return event["event"] == "open"; });
        }));
        if (std::string(how) == "crash")
            ASSERT_GT(killWebProcesses(), 0);
        else
            evaluate("location.href = '/bridge.html?again'; 'ok'");
        ASSERT_TRUE(waitForLoads(2));
        EXPECT_TRUE(settleUntil([&] { return server.clientCloseCode() != 0; }))
            << "the stream outlived its page";
        EXPECT_EQ(server.clientCloseCode(), 1000);
        EXPECT_EQ(server.connections(), 1);
        TearDown();
    }
}

// A page that asks for modes in a flood (three in turn, 200 times) costs the app one switch:
// each asked while one is on its way replaces it, and the switch closes the screen, which
// hears the page no more.
TEST_F(WebBridge, ModesAskedInAFloodCostOneSwitch) {
    closeOnMode = true;
    testing::PcmStreamServer server({}, {{"/bridge.html", bridgePage}});
    show(Url::parse(server.pageUrl("/bridge.html")).value());
    ASSERT_TRUE(settleUntil([&] { return title() == "bridge"; }));
    evaluate("const app = window.webkit.messageHandlers.qmApp; let refused = 0;"
             "for (let i = 0; i < 200; ++i) {"
             "  try { app.postMessage({cmd: 'mode', mode: ['direct', 'pc', 'demo'][i % 3]}) }"
             "  catch (e) { ++refused }"
             "} 'ok'");
    spin(0.5);
    EXPECT_EQ(modes.size(), 1u);
}

// A message straight from a JavaScript context, as WebKit hands it to the screen.
class DirectMessages : public WebScreenTest {
protected:
    void SetUp() override { show(Url::parse(desk.base("/")).value()); }
    // One context for the whole program, never torn down, as in the app, where WebKit's own
    // lives as long as the process (a JavaScriptCore VM's teardown runs inline std:: code
    // bound to the instrumented copies of a sanitizer build).
    static JSCContext* context() {
        static JSCContext* shared = jsc_context_new();
        return shared;
    }
    void deliver(const std::string& handler, const std::string& script) {
        JSCValue* body = jsc_context_evaluate(context(), script.c_str(), -1);
        screen->didReceiveScriptMessage(handler, body);
        g_object_unref(body);
    }

    ManifestServer desk{
        {{"/", Answer{200, "<!doctype html><title>page</title>", "", "text/html"}}}};
};

TEST_F(DirectMessages, AModeMessageReachesOnModeOnceAfterTheHandlerReturned) {
    deliver("qmApp", "({cmd: 'mode', mode: 'demo'})");
    EXPECT_TRUE(modes.empty()) << "called inside the handler";
    spin(0.2);
    EXPECT_EQ(modes, std::vector<Mode>{Mode::demo});
}

TEST_F(DirectMessages, VolumeFollowsTheTableForEveryKindOfNumber) {
    struct Case {
        const char* value;
        float expected;
    };
    for (Case c : {Case{"0.25", 0.25f}, Case{"3", 1.0f}, Case{"-0.5", 0.0f}, Case{"NaN", 1.0f},
                   Case{"Infinity", 1.0f}, Case{"-Infinity", 0.0f}, Case{"'0.5'", 1.0f},
                   Case{"undefined", 1.0f}, Case{"null", 1.0f}, Case{"[0.5]", 1.0f},
                   Case{"false", 0.0f}, Case{"true", 1.0f}}) {
        screen->audio()->setVolume(0.5f);
        deliver("qmAudio", std::string("({cmd: 'volume', value: ") + c.value + "})");
        EXPECT_EQ(screen->audio()->volume(), c.expected) << c.value;
    }
}

TEST_F(DirectMessages, HugeDeepAndCyclicBodiesAreReadForTheirCommandOnly) {
    auto before = std::chrono::steady_clock::now();
    deliver("qmApp", "({cmd: 'mode', mode: 'd'.repeat(1 << 20)})");
    deliver("qmApp", "({cmd: 'x'.repeat(1 << 20), mode: 'demo'})");
    deliver("qmAudio", "({cmd: 'send', text: 'x'.repeat(1 << 20)})"); // no stream: nothing
    deliver("qmAudio", "let d = {cmd: 'volume', value: 0.5}; for (let i = 0; i < 100000; ++i) "
                       "d = {cmd: 'mode', mode: 'demo', inner: d}; d");
    deliver("qmApp", "let c = {cmd: 'mode', mode: 'pc'}; c.self = c; c");
    deliver("qmApp", "['mode', 'demo']");
    deliver("qmApp", "({cmd: NaN, mode: 'demo'})");
    deliver("qmApp", "(function () {})");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    spin(0.2);
    EXPECT_EQ(modes, std::vector<Mode>{Mode::pc}) << "only the cyclic one is a command";
    EXPECT_EQ(screen->audio()->generation(), 0) << "nothing started or stopped";
    EXPECT_LT(seconds, 2.0);
}

TEST_F(WebScreenTest, APageThatFloodsTheBridgeDoesNotHoldUpTheMainThread) {
    ManifestServer desk(
        {{"/", Answer{200, "<!doctype html><title>flood</title>", "", "text/html"}}});
    show(Url::parse(desk.base("/")).value());
    // The longest the main loop went without running a 5 ms tick, during the flood and after.
    struct Gap {
        gint64 last = g_get_monotonic_time();
        gint64 longest = 0;
    } gap;
    guint ticker = g_timeout_add(
        5,
        [](gpointer data) {
            auto* g = static_cast<Gap*>(data);
            gint64 now = g_get_monotonic_time();
            g->longest = std::max(g->longest, now - g->last);
            g->last = now;
            return gboolean(G_SOURCE_CONTINUE);
        },
        &gap);
    const std::string flood = R"(
      const app = window.webkit.messageHandlers.qmApp, audio = window.webkit.messageHandlers.qmAudio;
      const bodies = [{cmd: 'mode', mode: 'Demo'}, {cmd: 'start'}, {cmd: 'volume', value: NaN},
                      {cmd: 'send', text: 'x'}, {cmd: 'mode'}, 'mode', {cmd: 'stop', mode: 'demo'},
                      {cmd: 'volume', value: -Infinity}, {cmd: 'volume', value: 1e400}, 42];
      // Bodies no table row allows: huge, deep, cyclic, not finite.
      const deep = {cmd: 'mode', mode: 'Demo'};
      let nested = deep;
      for (let i = 0; i < 10000; ++i) nested = nested.inner = {cmd: 'mode', mode: 'pc '};
      const cyclic = {cmd: 'mode', mode: 'DEMO'};
      cyclic.self = cyclic;
      // Bodies WebKit would convert whole, member by member, on the app's main thread.
      const keys = {cmd: 'mode', mode: 'Demo'};
      for (let i = 0; i < 1000000; ++i) keys['k' + i] = i;
      const bulky = [{cmd: 'send', text: new Uint8Array(1 << 20)}, new Uint8Array(4 << 20), keys];
      for (const body of [{cmd: 'mode', mode: 'd'.repeat(1 << 20)}, {cmd: 'x'.repeat(1 << 20)},
                          deep, cyclic, {cmd: Infinity, mode: 'demo'}, {cmd: 'start', path: NaN},
                          ...bulky]) {
        for (const handler of [app, audio]) {
          try { handler.postMessage(body); } catch (e) {}
        }
      }
      let sent = 0;
      const until = performance.now() + 1000;
      while (performance.now() < until && sent < 50000) {
        const body = bodies[sent % bodies.length];
        (sent % 2 ? audio : app).postMessage(body);
        ++sent;
      }
      sent)";
    const int sent = std::stoi(evaluate(flood, 120));
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(evaluate("'still here'"), "still here");
    spin(1);
    const double roundTrip =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count() - 1;
    g_source_remove(ticker);
    EXPECT_GE(sent, 10000);
    EXPECT_TRUE(modes.empty());
    // Odd messages go to qmAudio: of its volumes only -Infinity arrives there, as 0. The stop
    // and the NaN volume went to qmApp, which knows neither.
    EXPECT_EQ(screen->audio()->volume(), 0.0f);
    EXPECT_EQ(screen->audio()->generation(), 0) << "nothing started or stopped";
    RecordProperty("messagesSent", sent);
    RecordProperty("longestMainLoopGapMs", int(gap.longest / 1000));
    RecordProperty("roundTripAfterFloodMs", int(roundTrip * 1000));
    std::printf("flood: %d messages in at most 1 s; a round trip after it took %d ms; the "
                "longest main loop gap during and after it was %d ms\n",
                sent, int(roundTrip * 1000), int(gap.longest / 1000));
#ifdef QM_SANITIZED
    // Every allocation of WebKit's own decoding of the bodies unwinds its whole stack there.
    const gint64 stallLimitUs = 10'000'000;
#else
    const gint64 stallLimitUs = 1'000'000;
#endif
    EXPECT_LT(gap.longest, stallLimitUs) << "the main loop stalled";
}

} // namespace
} // namespace qm
