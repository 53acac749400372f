// The page bridge's command table with every silent rejection, the volume's two-step clamp,
// the stream URL and the script that carries an event to the page.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PageBridge.h"

namespace qm {
namespace {

using nlohmann::json;

// Flattens a parsed command into one string, so a row can state both the chosen alternative and
// its payload, and a mismatch prints as readable text. For example, a Start with path "/monitor"
// becomes "start /monitor".
std::string describe(const bridge::Command& command) {
    return std::visit(
        [](const auto& c) -> std::string {
            using C = std::decay_t<decltype(c)>;
            // The chain has to be if constexpr, since each branch reads a member the other
            // alternatives may lack. The last else takes whatever is not named above and reads its
            // text, so a new alternative needs its own branch: without a text member it fails to
            // compile, and with one it would be reported as "send".
            if constexpr (std::is_same_v<C, bridge::Ignored>)
                return "ignored";
            else if constexpr (std::is_same_v<C, bridge::SetMode>)
                return "mode " + rawValue(c.mode);
            else if constexpr (std::is_same_v<C, bridge::Start>)
                return "start " + c.path;
            else if constexpr (std::is_same_v<C, bridge::Stop>)
                return "stop";
            else if constexpr (std::is_same_v<C, bridge::SetVolume>)
                return "volume " + std::to_string(c.value);
            else
                return "send " + c.text;
        },
        command);
}

struct CommandCase {
    // Becomes the last part of the test name through the generator lambda, so it must be unique
    // within the suite and hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* handler;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object.
    // Rows that want an array have to say json::array explicitly.
    json body;
    std::string expected;
};

class BridgeCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(BridgeCommands, FollowTheTable) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(describe(bridge::parse(c.handler, c.body)), c.expected);
}

// Both the handler and the body decide the result: the same start body gives "start /monitor" on
// qmAudio and "ignored" on qmApp, while mode works only the other way round. Matching is
// case-sensitive, a missing or wrongly typed field gives Ignored, and extra keys do no harm. A
// body that is not an object also has to come back as Ignored rather than throw.
INSTANTIATE_TEST_SUITE_P(
    Rows, BridgeCommands,
    ::testing::Values(
        CommandCase{"ModeDemo", "qmApp", {{"cmd", "mode"}, {"mode", "demo"}}, "mode demo"},
        CommandCase{"ModeDirect", "qmApp", {{"cmd", "mode"}, {"mode", "direct"}}, "mode direct"},
        CommandCase{"ModePcWithOtherKeys",
                    "qmApp",
                    {{"cmd", "mode"}, {"mode", "pc"}, {"extra", 1}},
                    "mode pc"},
        CommandCase{"ModeInUpperCase", "qmApp", {{"cmd", "mode"}, {"mode", "Demo"}}, "ignored"},
        CommandCase{"ModeMissing", "qmApp", {{"cmd", "mode"}}, "ignored"},
        CommandCase{"ModeNotAString", "qmApp", {{"cmd", "mode"}, {"mode", 2}}, "ignored"},
        CommandCase{"StartOnApp", "qmApp", {{"cmd", "start"}, {"path", "/monitor"}}, "ignored"},
        CommandCase{"ModeOnAudio", "qmAudio", {{"cmd", "mode"}, {"mode", "demo"}}, "ignored"},
        CommandCase{"Start", "qmAudio", {{"cmd", "start"}, {"path", "/monitor"}}, "start /monitor"},
        CommandCase{"StartWithoutPath", "qmAudio", {{"cmd", "start"}}, "ignored"},
        CommandCase{"StartWithNumberPath", "qmAudio", {{"cmd", "start"}, {"path", 7}}, "ignored"},
        CommandCase{"Stop", "qmAudio", {{"cmd", "stop"}}, "stop"},
        CommandCase{"Send",
                    "qmAudio",
                    {{"cmd", "send"}, {"text", "{\"src\":\"a\"}"}},
                    "send {\"src\":\"a\"}"},
        CommandCase{"SendWithoutText", "qmAudio", {{"cmd", "send"}}, "ignored"},
        CommandCase{"SendWithObjectText",
                    "qmAudio",
                    {{"cmd", "send"}, {"text", json::object()}},
                    "ignored"},
        CommandCase{"UnknownAudioCommand", "qmAudio", {{"cmd", "pause"}}, "ignored"},
        CommandCase{"CommandInUpperCase", "qmAudio", {{"cmd", "STOP"}}, "ignored"},
        CommandCase{"BodyIsAString", "qmAudio", "stop", "ignored"},
        CommandCase{"BodyIsAnArray", "qmAudio", json::array({"stop"}), "ignored"},
        CommandCase{"BodyIsNull", "qmApp", nullptr, "ignored"},
        CommandCase{"CmdNotAString", "qmAudio", {{"cmd", 1}}, "ignored"},
        CommandCase{"CmdMissing", "qmAudio", {{"value", 0.5}}, "ignored"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VolumeCase {
    const char* name;
    // Empty means the key is left out of the body altogether, which is a different input from a
    // key holding JSON null.
    std::optional<json> value;
    float expected;
};

class BridgeVolume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(BridgeVolume, ClampsInTwoSteps) {
    const VolumeCase& c = GetParam();
    // The command starts without a value, so the Missing row sends exactly this object and still
    // expects full volume.
    json body = {{"cmd", "volume"}};
    if (c.value)
        body["value"] = *c.value;
    auto command = bridge::parse("qmAudio", body);
    // Unlike the other commands, a missing or mistyped field does not turn volume into Ignored.
    // The check must stop the test here, because std::get throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<bridge::SetVolume>(command));
    // Exact comparison works because 0, 0.25 and 1 are exact in float. It also catches a NaN that
    // slips through, as NaN equals nothing, not even itself.
    EXPECT_EQ(std::get<bridge::SetVolume>(command).value, c.expected);
}

// Numbers are limited to 0 through 1, so 3 gives 1 and -0.5 gives 0. NaN and the string "0.5" give
// 1, not 0, while minus infinity still goes to 0. The 1e300 row is a finite double beyond the
// range of float and must also end at 1.
INSTANTIATE_TEST_SUITE_P(
    Values, BridgeVolume,
    ::testing::Values(VolumeCase{"Quarter", json(0.25), 0.25f}, VolumeCase{"Three", json(3), 1.0f},
                      VolumeCase{"BelowZero", json(-0.5), 0.0f}, VolumeCase{"Zero", json(0), 0.0f},
                      VolumeCase{"NotANumber", json(std::nan("")), 1.0f},
                      VolumeCase{"Infinite", json(std::numeric_limits<double>::infinity()), 1.0f},
                      VolumeCase{"MinusInfinite", json(-std::numeric_limits<double>::infinity()),
                                 0.0f},
                      VolumeCase{"BeyondFloat", json(1e300), 1.0f},
                      VolumeCase{"AString", json("0.5"), 1.0f},
                      // A JavaScript Boolean reaches the app as a number: false is 0, true is 1.
                      VolumeCase{"False", json(false), 0.0f}, VolumeCase{"True", json(true), 1.0f},
                      VolumeCase{"Missing", std::nullopt, 1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct StreamCase {
    const char* name;
    const char* page; // nullptr: the view has no URL
    const char* path;
    const char* expected; // nullptr: no stream
};

class BridgeStreamUrl : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BridgeStreamUrl, ResolvesThePathAgainstThePage) {
    const StreamCase& c = GetParam();
    // Stays empty when the row has no page, which is how the NoPageUrl row reaches streamUrl.
    std::optional<Url> page;
    if (c.page)
        page = Url::parse(c.page).value();
    auto url = bridge::streamUrl(page, c.path);
    // The message dereferences url only when the expectation fails, that is, when a URL is
    // present. The return keeps a null expected from reaching the string comparison below.
    if (!c.expected) {
        EXPECT_FALSE(url) << url->absoluteString();
        return;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), c.expected);
}

// The path is resolved first as a normal URL reference, then http becomes ws and https becomes
// wss. From /mix/board.html, "live/monitor" replaces the last segment and gives /mix/live/monitor,
// while "../monitor" climbs to /monitor. The page's fragment is dropped, and
// "//other.example:9000/m" takes only its scheme from the page.
INSTANTIATE_TEST_SUITE_P(
    Paths, BridgeStreamUrl,
    ::testing::Values(
        StreamCase{"HttpOnHostAndPort", "http://192.168.1.20:8080/", "/monitor",
                   "ws://192.168.1.20:8080/monitor"},
        StreamCase{"HttpsOnTheDefaultPort", "https://desk.example/mix/", "/monitor",
                   "wss://desk.example/monitor"},
        StreamCase{"AfterInPageNavigation", "http://192.168.1.20:8080/mix/board.html#strip3",
                   "/monitor?src=main", "ws://192.168.1.20:8080/monitor?src=main"},
        StreamCase{"RelativeToThePagesFolder", "http://192.168.1.20:8080/mix/board.html",
                   "live/monitor", "ws://192.168.1.20:8080/mix/live/monitor"},
        StreamCase{"DotSegments", "http://192.168.1.20:8080/mix/board.html", "../monitor",
                   "ws://192.168.1.20:8080/monitor"},
        StreamCase{"NetworkPath", "https://desk.example/", "//other.example:9000/m",
                   "wss://other.example:9000/m"},
        StreamCase{"AbsoluteHttpsStandsBySchemeAsWss", "http://192.168.1.20:8080/",
                   "https://other.example/m", "wss://other.example/m"},
        // A secure stream stays secure whatever the page's own scheme.
        StreamCase{"AbsoluteWssOnAnHttpPageStaysWss", "http://192.168.1.20:8080/",
                   "wss://other.example/m", "wss://other.example/m"},
        StreamCase{"AbsoluteWsOnAnHttpsPageStaysWs", "https://desk.example/",
                   "ws://other.example/m", "ws://other.example/m"},
        StreamCase{"FilePageGivesAHostlessWsUrl", "file:///opt/Quillmere/demo/index.html",
                   "monitor", "ws:///opt/Quillmere/demo/monitor"},
        StreamCase{"InvalidPath", "http://192.168.1.20:8080/", "/mon itor", nullptr},
        StreamCase{"InvalidEscape", "http://192.168.1.20:8080/", "/%zz", nullptr},
        StreamCase{"NoPageUrl", nullptr, "/monitor", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeEvents, AnEventIsOneCallOfThePagesFunction) {
    auto script = bridge::eventScript({{"event", "status"}, {"bufferMs", 120}, {"playing", true}});
    ASSERT_TRUE(script);
    // The guard before && makes the script do nothing on a page that has not defined the function,
    // instead of raising an error.
    const std::string head = "window.__qmAudio && window.__qmAudio(";
    // Both ends are asserted before slicing, since the substr below relies on them.
    ASSERT_TRUE(script->starts_with(head));
    ASSERT_TRUE(script->ends_with(")"));
    // Cuts out the argument: it starts after the 37 characters of head, and the extra 1 removes
    // the closing parenthesis.
    json carried = json::parse(script->substr(head.size(), script->size() - head.size() - 1));
    // Comparing parsed values leaves key order and spacing free.
    EXPECT_EQ(carried, json({{"event", "status"}, {"bufferMs", 120}, {"playing", true}}));
}

TEST(BridgeEvents, WhatCannotBeWrittenAsJsonIsDropped) {
    // The byte 0xff never occurs in valid UTF-8, so this text has no JSON form.
    EXPECT_FALSE(bridge::eventScript({{"event", "header"}, {"error", "bad \xff text"}}));
    // The JSON library writes NaN and infinity as null without complaint, so a successful dump
    // alone does not show that the number survived.
    EXPECT_FALSE(bridge::eventScript({{"event", "header"}, {"rate", std::nan("")}}));
    EXPECT_FALSE(bridge::eventScript(
        {{"event", "header"}, {"rate", std::numeric_limits<double>::infinity()}}));
    // An array is valid JSON, yet it is not an event object and gives no script.
    EXPECT_FALSE(bridge::eventScript(json::array()));
}

TEST(BridgeEvents, TextIsEscapedSoThatItStaysOneLiteral) {
    // The text holds a quote, a closing parenthesis and a newline, which would end the literal or
    // the call early if written raw.
    auto script = bridge::eventScript(
        {{"event", "header"}, {"error", "a\") ; alert(1) ; (\"\n\u2028</script>"}});
    ASSERT_TRUE(script);
    const std::string head = "window.__qmAudio && window.__qmAudio(";
    // Parsing the whole argument is the real check: a raw quote would leave trailing characters
    // and a raw newline is illegal inside a JSON string, so either would make parse throw.
    json carried = json::parse(script->substr(head.size(), script->size() - head.size() - 1));
    EXPECT_EQ(carried["error"], "a\") ; alert(1) ; (\"\n\u2028</script>");
}

} // namespace
} // namespace qm
