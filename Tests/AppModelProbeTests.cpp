/*
 * Checks the way from typed text to a remembered server: how text becomes a base URL, how the
 * reply to a probe of that URL is judged and reported, and what the model then shows and stores.
 * Tables of cases cover the first two and the stored form; single tests cover order, replacement
 * and lifetime. Replies are scripted up front with answer() or handed over with completeNext(),
 * and their outcome reaches the model or callback once the test runs the fake main queue.
 */
#include <gtest/gtest.h>

#include <thread>

#include "AppModelFixture.h"

namespace qm::testing {
namespace {

using fakes::ScriptedHttp;

// No expected value means that the text is refused. The name becomes part of the test's name, so
// it may hold only letters and digits and must be unique within its list.
struct NormaliseCase {
    std::string name;
    std::string address;
    std::optional<std::string> expected;
};

// GoogleTest finds this by the argument's namespace and prints the name, which keeps the control
// characters and broken UTF-8 of some addresses out of the test output.
void PrintTo(const NormaliseCase& c, std::ostream* out) {
    *out << c.name;
}

class NormaliseTest : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseTest, GivesTheBaseUrl) {
    auto url = AppModel::normalise(GetParam().address);
    if (!GetParam().expected) {
        // The message is evaluated only when the comparison fails, which is when url holds a
        // value, so the dereference is sound.
        EXPECT_EQ(url, std::nullopt) << url->absoluteString();
        return;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->absoluteString(), *GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, NormaliseTest,
    ::testing::Values(
        NormaliseCase{"Host", "192.168.1.20", "http://192.168.1.20:8080/"},
        NormaliseCase{"PortAndBlanks", "  10.0.0.5:3000 \n", "http://10.0.0.5:3000/"},
        NormaliseCase{"HttpsKeepsNoPort", "https://10.0.0.5/app", "https://10.0.0.5/app/"},
        NormaliseCase{"QueryAndFragmentGo", "http://10.0.0.5/x?y=1#z", "http://10.0.0.5:8080/x/"},
        NormaliseCase{"BaseUrl", "http://10.0.0.5:8080/", "http://10.0.0.5:8080/"},
        NormaliseCase{"OtherScheme", "ftp://10.0.0.5", "ftp://10.0.0.5/"},
        NormaliseCase{"HostName", "foh-laptop.local", "http://foh-laptop.local:8080/"},
        NormaliseCase{"Ipv6", "[fd00::5]", "http://[fd00::5]:8080/"},
        NormaliseCase{"UnicodeBlanks", "\u00a0\u2009\t10.0.0.5\u3000\u2028\r\n",
                      "http://10.0.0.5:8080/"},
        NormaliseCase{"PortZero", "10.0.0.5:0", "http://10.0.0.5:0/"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    NotAddresses, NormaliseTest,
    ::testing::Values(NormaliseCase{"Empty", "", std::nullopt},
                      NormaliseCase{"Blanks", "   \t\n", std::nullopt},
                      NormaliseCase{"UnicodeBlanks", "\u3000\u0085", std::nullopt},
                      NormaliseCase{"HttpAlone", "http://", std::nullopt},
                      NormaliseCase{"HttpsAlone", "https://", std::nullopt},
                      NormaliseCase{"EmptyHostWithPath", "http:///path", std::nullopt},
                      NormaliseCase{"EmptyHostWithPort", "http://:8080/", std::nullopt},
                      NormaliseCase{"SchemeSeparatorAlone", "://", std::nullopt},
                      NormaliseCase{"BlankInside", "10.0.0.5 :80", std::nullopt},
                      NormaliseCase{"NonAsciiHost", "café.local", std::nullopt},
                      NormaliseCase{"ControlCharacter", "10.0.0.5\x01", std::nullopt},
                      NormaliseCase{"Delete", "10.0.0.5\x7f", std::nullopt},
                      NormaliseCase{"PortTooLarge", "10.0.0.5:99999", std::nullopt},
                      NormaliseCase{"PortNotANumber", "10.0.0.5:port", std::nullopt},
                      NormaliseCase{"Nul", std::string("10.0.0.5\0x", 10), std::nullopt},
                      NormaliseCase{"NotUtf8", "\xff\xfe", std::nullopt},
                      // Escapes that decode to delimiters would name another host.
                      NormaliseCase{"EscapedAtAlone", "402%40", std::nullopt},
                      NormaliseCase{"EscapedAt", "10.0.0.5%40127.0.0.1", std::nullopt},
                      NormaliseCase{"EscapedSlash", "10.0.0.5%2Fx", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(NormaliseLongTest, TextPastTwoKibIsNoAddress) {
    std::string host = "10.0.0.5/";
    // The host with its slash has 9 characters, so 2039 more make exactly 2048, the longest text
    // accepted.
    std::string longest = host + std::string(2048 - host.size(), 'x');
    auto url = AppModel::normalise(longest);
    ASSERT_TRUE(url.has_value());
    // The path begins at the slash, the last character of host, hence size() - 1; the closing
    // slash is added although the text was already at the limit.
    EXPECT_EQ(url->path(), longest.substr(host.size() - 1) + "/");
    EXPECT_EQ(AppModel::normalise(longest + "x"), std::nullopt);
    // The limit applies to the text before trimming: these blanks alone exceed it, though a good
    // address follows.
    EXPECT_EQ(AppModel::normalise(std::string(3000, ' ') + "10.0.0.5"), std::nullopt);
    // A stored value of 50 MiB is refused before any work is spent on it.
    EXPECT_EQ(AppModel::normalise(std::string(50 << 20, 'h')), std::nullopt);
}

struct OutcomeCase {
    std::string name;
    HttpResult result;
    std::optional<std::string> failure; // after the base URL; nothing when answered
};

void PrintTo(const OutcomeCase& c, std::ostream* out) {
    *out << c.name;
}

// Takes WithParamInterface and not TestWithParam, since AppModelTest already brings the Test base
// and a second one would be ambiguous.
class AnswersTest : public AppModelTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AnswersTest, OutcomeAndMessage) {
    const std::string base = "http://10.0.0.5:8080/";
    answer(base, GetParam().result);
    // Planted so that a good answer can be shown to leave the earlier failure alone, while a bad
    // one overwrites it.
    AppModel::lastFailure = "earlier";
    std::optional<bool> answered;
    std::string failureSeen, logSeen;
    // The failure and the log are copied inside the callback, which proves that both are written
    // before the caller hears the outcome.
    AppModel::answers(fake.platform, *Url::parse(base), [&](bool ok) {
        answered = ok;
        failureSeen = AppModel::lastFailure;
        auto lines = fake.log.lines();
        logSeen = lines.empty() ? "" : lines.back();
    });
    EXPECT_FALSE(answered.has_value()) << "the outcome runs on the main queue";
    fake.main.runUntilIdle();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, !GetParam().failure);
    if (GetParam().failure) {
        EXPECT_EQ(failureSeen, base + *GetParam().failure);
        EXPECT_EQ(logSeen, "Quillmere: " + base + *GetParam().failure);
    } else {
        EXPECT_EQ(failureSeen, "earlier");
        EXPECT_TRUE(fake.log.lines().empty());
    }
}

// Follows the base URL directly in the message, hence the leading blank.
const std::string notQuillmere = " answered, but it isn't Quillmere";

// The status is judged before the body, so a 500 that names Quillmere still fails as HTTP 500. The
// last field of the Cut cases marks a body that was cut short: a half character at its end, such
// as a lone C3, is then forgiven. In a body that came whole it is not, and FF, which is invalid
// anywhere in UTF-8, is refused even when cut.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AnswersTest,
    ::testing::Values(
        OutcomeCase{"Manifest", ScriptedHttp::manifest(), std::nullopt},
        OutcomeCase{"NameWithNul", ScriptedHttp::manifest(std::string("\0Quillmere", 10)),
                    std::nullopt},
        OutcomeCase{"TransportError",
                    ScriptedHttp::failure("Could not connect: Connection refused"),
                    ": Could not connect: Connection refused"},
        OutcomeCase{"OtherProduct", ScriptedHttp::manifest(R"({"name": "Other"})"), notQuillmere},
        OutcomeCase{"LowerCaseOnly", ScriptedHttp::manifest(R"({"name": "quillmere"})"),
                    notQuillmere},
        OutcomeCase{"NotUtf8", ScriptedHttp::manifest("\xff\xfeQuillmere"), notQuillmere},
        OutcomeCase{"EmptyBody", ScriptedHttp::manifest(""), notQuillmere},
        OutcomeCase{"NoBody", ScriptedHttp::status(200, std::nullopt), notQuillmere},
        OutcomeCase{"NotFound", ScriptedHttp::status(404), ": HTTP 404"},
        OutcomeCase{"ServerErrorNamingUs", ScriptedHttp::status(500, "Quillmere"), ": HTTP 500"},
        OutcomeCase{"NoResponse", ScriptedHttp::noResponse(), ": HTTP 0"},
        OutcomeCase{
            "CutInsideACharacter", {std::nullopt, 200, "Quillmere \xC3", true}, std::nullopt},
        OutcomeCase{"EndsInsideACharacter", ScriptedHttp::manifest("Quillmere \xC3"), notQuillmere},
        OutcomeCase{
            "CutAfterBadBytes", {std::nullopt, 200, "Quillmere \xFF\xC3", true}, notQuillmere}),
    [](const auto& info) { return info.param.name; });

// The queue is not run: the request is already made when answers() returns. The manifest is looked
// up below the base path, so /app/ is kept.
TEST_F(AppModelTest, ProbeAsksForAtMost64KibOfTheManifestWithoutCacheInThreeSeconds) {
    AppModel::answers(fake.platform, *Url::parse("https://10.0.0.5/app/"), [](bool) {});
    auto requests = fake.http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url.absoluteString(), "https://10.0.0.5/app/manifest.webmanifest");
    EXPECT_EQ(requests[0].timeoutSeconds, 3.0);
    EXPECT_TRUE(requests[0].ignoreLocalCache);
    EXPECT_EQ(requests[0].maxBodyBytes, 64u * 1024);
}

TEST_F(AppModelTest, AnswerFromAnotherThreadWaitsForTheMainQueue) {
    bool called = false;
    AppModel::answers(fake.platform, *Url::parse("http://10.0.0.5:8080/"),
                      [&](bool) { called = true; });
    std::thread backend([&] { fake.http.completeNext(ScriptedHttp::status(503)); });
    // Joined before the checks, so reading called is no race, and false means that the outcome is
    // waiting in the queue and not that the thread is late.
    backend.join();
    EXPECT_FALSE(called);
    EXPECT_EQ(AppModel::lastFailure, "");
    fake.main.runUntilIdle();
    EXPECT_TRUE(called);
    EXPECT_EQ(AppModel::lastFailure, "http://10.0.0.5:8080/: HTTP 503");
}

TEST_F(AppModelTest, FirstAnsweringStopsAtTheFirstThatAnswers) {
    std::vector<Url> urls{*Url::parse("http://10.0.0.1:8080/"),
                          *Url::parse("http://10.0.0.2:8080/"),
                          *Url::parse("http://10.0.0.3:8080/")};
    fake.http.answerOthers(ScriptedHttp::status(404));
    answer("http://10.0.0.3:8080/", ScriptedHttp::manifest());
    // The outer optional tells whether the callback ran, the inner one whether a server answered.
    std::optional<std::optional<Url>> result;
    AppModel::firstAnswering(fake.platform, urls, [&](std::optional<Url> url) { result = url; });
    fake.main.runUntilIdle();
    EXPECT_EQ(probed(), (std::vector<std::string>{probeOf("http://10.0.0.1:8080/"),
                                                  probeOf("http://10.0.0.2:8080/"),
                                                  probeOf("http://10.0.0.3:8080/")}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, urls[2]);

    // Now the first address answers too, so the second round adds a single probe to the three
    // before: four in all.
    answer("http://10.0.0.1:8080/", ScriptedHttp::manifest());
    result.reset();
    AppModel::firstAnswering(fake.platform, urls, [&](std::optional<Url> url) { result = url; });
    fake.main.runUntilIdle();
    EXPECT_EQ(probed().size(), 4u);
    EXPECT_EQ(*result, urls[0]);
}

// The queue is not run here; with an empty list the callback must have been called by the time
// firstAnswering() returns.
TEST_F(AppModelTest, FirstAnsweringOfNothingCompletesBeforeReturning) {
    std::optional<std::optional<Url>> result;
    AppModel::firstAnswering(fake.platform, {}, [&](std::optional<Url> url) { result = url; });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
}

TEST_F(AppModelTest, AddressThatDoesNotNormaliseOnlyChangesTheStatus) {
    // With a stored address, connect() sends one probe that stays unanswered, so an attempt is
    // under way while the bad texts come in.
    fake.settings.strings["qmMode"] = "pc";
    fake.settings.strings["qmAddress"] = "10.0.0.1";
    auto& m = make();
    m.connect();
    for (const char* bad : {"", "   ", "http://"}) {
        // Cleared for each text, so the count below is of the notifications of that one use().
        seen.clear();
        m.use(bad);
        ASSERT_EQ(seen.size(), 1u) << bad;
        EXPECT_EQ(m.status(), "That doesn't look like an address. Type it like 192.168.1.20:8080.");
        EXPECT_EQ(m.phase(), Phase::finding());
    }
    // Still the probe of connect(): the three bad texts sent none.
    EXPECT_EQ(probed().size(), 1u);
    // The running attempt goes on and still counts.
    fake.http.completeNext(ScriptedHttp::manifest());
    // Connecting changes the phase but leaves the hint about the bad text in the status.
    fake.main.runUntilIdle();
    EXPECT_EQ(m.phase(), connectedTo("http://10.0.0.1:8080/"));
    EXPECT_EQ(m.status(), "That doesn't look like an address. Type it like 192.168.1.20:8080.");
}

TEST_F(AppModelTest, AddressGivenWhileAnAttemptRunsReplacesIt) {
    fake.settings.strings["qmMode"] = "pc";
    fake.settings.strings["qmAddress"] = "10.0.0.1";
    auto& m = make();
    m.connect();
    m.use(" 192.168.1.30 ");
    // The status shows the text as typed, without its blanks and without the port that was filled
    // in.
    EXPECT_EQ(m.status(), "Trying 192.168.1.30…");
    EXPECT_EQ(m.phase(), Phase::finding());
    // The older attempt's probe is cancelled: it holds no connection the new one waits for.
    EXPECT_EQ(fake.http.cancelledUrls(),
              std::vector<std::string>{probeOf("http://10.0.0.1:8080/")});
    ASSERT_EQ(fake.http.waiting(), 1u);
    // Time passes with the new probe still open; neither an outcome of the cancelled attempt nor a
    // failure message may appear.
    fake.main.advance(5);
    EXPECT_EQ(m.phase(), Phase::finding());
    EXPECT_EQ(AppModel::lastFailure, "");
    fake.http.completeNext(ScriptedHttp::manifest());
    fake.main.runUntilIdle();
    EXPECT_EQ(m.phase(), connectedTo("http://192.168.1.30:8080/"));
    EXPECT_EQ(m.lastAddress(), "192.168.1.30:8080");
    // The mode was pc already, so the address is the only setting written.
    EXPECT_EQ(fake.settings.writes, (std::vector<std::pair<std::string, std::string>>{
                                        {"qmAddress", "192.168.1.30:8080"}}));
}

TEST_F(AppModelTest, AddressThatDoesNotAnswer) {
    fake.settings.strings["qmMode"] = "pc";
    auto& m = make();
    answer("http://192.168.1.30:8080/", ScriptedHttp::status(404));
    m.use("192.168.1.30");
    // Long enough for a delayed second pass, like the one connect() makes within 4 s, to show
    // itself; the probe count below proves that use() has none.
    fake.main.advance(10);
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.status(), "Nothing answered at 192.168.1.30.");
    EXPECT_EQ(m.lastError(), "http://192.168.1.30:8080/: HTTP 404");
    EXPECT_EQ(probed().size(), 1u) << "one probe, no second pass";
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(AppModelTest, AcceptingAServerSwitchesToPcWithoutANewAttempt) {
    fake.settings.strings["qmMode"] = "demo";
    fake.bundle.folder.addFile("demo/index.html");
    auto& m = make();
    m.connect();
    // Drops what connect() reported in demo mode, so the count below covers use() alone.
    seen.clear();
    answer("https://10.0.0.5/", ScriptedHttp::manifest());
    m.use("https://10.0.0.5");
    fake.main.runUntilIdle();
    EXPECT_EQ(m.mode(), Mode::pc);
    EXPECT_EQ(m.phase(), connectedTo("https://10.0.0.5/"));
    EXPECT_EQ(m.lastAddress(), "https://10.0.0.5/");
    EXPECT_EQ(fake.settings.writes, (std::vector<std::pair<std::string, std::string>>{
                                        {"qmMode", "pc"}, {"qmAddress", "https://10.0.0.5/"}}));
    ASSERT_EQ(seen.size(), 2u) << "Trying, then connected";
    // Mode and phase arrive in one notification; no observer sees the new mode with the old phase
    // in between.
    EXPECT_EQ(seen[1].mode, Mode::pc);
    EXPECT_EQ(probed().size(), 1u);
}

// typed goes in, base is what must be asked and accepted, and stored must lead back to base when
// it is normalised again.
struct RememberCase {
    std::string name;
    std::string typed;
    std::string base;   // the base URL probed and accepted
    std::string stored; // what qmAddress holds afterwards
};

void PrintTo(const RememberCase& c, std::ostream* out) {
    *out << c.name;
}

class RememberTest : public AppModelTest, public ::testing::WithParamInterface<RememberCase> {};

TEST_P(RememberTest, StoredAddressReadsBackAsTheSameServer) {
    const auto& c = GetParam();
    fake.settings.strings["qmMode"] = "pc";
    answer(c.base, ScriptedHttp::manifest());
    make().use(c.typed);
    fake.main.runUntilIdle();
    ASSERT_EQ(model->phase(), connectedTo(c.base));
    EXPECT_EQ(fake.settings.strings["qmAddress"], c.stored);
    EXPECT_EQ(model->lastAddress(), c.stored);
    // The round trip is the rule that matters: a stored form that normalised to another port,
    // scheme or path would send the next launch to a different server.
    EXPECT_EQ(AppModel::normalise(c.stored), Url::parse(c.base));

    // The next launch reads it back and tries the same server first.
    model.reset();
    // The new model shares only the fake platform with the old one, so the address can reach it
    // through the settings alone.
    auto& next = make();
    EXPECT_EQ(next.lastAddress(), c.stored);
    next.connect();
    EXPECT_EQ(probed().back(), probeOf(c.base));
}

// A plain http server is stored as host and port, with the port written out even when it is 8080.
// With https, a path or a user name, that short form would lose something, so the whole URL is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Servers, RememberTest,
    ::testing::Values(
        RememberCase{"PlainHost", "192.168.1.30", "http://192.168.1.30:8080/", "192.168.1.30:8080"},
        RememberCase{"HostAndPort", "http://10.0.0.5:9000/", "http://10.0.0.5:9000/",
                     "10.0.0.5:9000"},
        RememberCase{"Ipv6", "[fd00::5]:9000", "http://[fd00::5]:9000/", "[fd00::5]:9000"},
        RememberCase{"Https", "https://foh.example", "https://foh.example/",
                     "https://foh.example/"},
        RememberCase{"HttpsWithPort", "https://10.0.0.5:8443", "https://10.0.0.5:8443/",
                     "https://10.0.0.5:8443/"},
        RememberCase{"Path", "http://10.0.0.5:8080/app", "http://10.0.0.5:8080/app/",
                     "http://10.0.0.5:8080/app/"},
        RememberCase{"UserInfo", "http://desk@10.0.0.5:8080/", "http://desk@10.0.0.5:8080/",
                     "http://desk@10.0.0.5:8080/"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AppModelTest, AProbeUnderWayDoesNotKeepTheModel) {
    fake.settings.strings["qmMode"] = "pc";
    make().use("10.0.0.5");
    // The fixture's pointer is the one known owner, so if the model expires at the reset, the
    // pending probe holds no owning reference.
    std::weak_ptr<AppModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
    // A good answer that comes after the model has gone must not store an address.
    fake.http.completeNext(ScriptedHttp::manifest());
    fake.main.runUntilIdle();
    EXPECT_TRUE(fake.settings.writes.empty());
}

TEST_F(AppModelTest, TheDelayedSecondPassKeepsTheModelUntilItRuns) {
    fake.settings.strings["qmMode"] = "pc";
    // No address is stored and no server announced, so the first pass finds nothing and the model
    // waits for its second one.
    make().connect();
    std::weak_ptr<AppModel> weak = model;
    bool unreachable = false;
    // Replaces the recorder set by make(). It captures the weak pointer, because an owning one
    // would make the model keep itself alive through its own callback and the last check would
    // fail.
    model->onChange = [&] { unreachable = weak.lock()->phase() == Phase::unreachable(); };
    model.reset();
    EXPECT_FALSE(weak.expired());
    // The second pass runs within these 4 s, reports unreachable, and then lets go of the last
    // reference.
    fake.main.advance(4.0);
    EXPECT_TRUE(unreachable);
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace qm::testing
