/*
 * Drives the app model on fake settings, device, browser, HTTP and a virtual clock, checking its
 * phase, status, last error, notifications and stored values. Tests fill the fakes first, because
 * the model reads its mode and address when it is made; they then call make(), trigger connect(),
 * use(), setMode(), lost() or becameActive(), and step the main queue. Notifications collect in
 * seen and probe URLs in probed(), so the order and number of both are part of what is checked.
 * HTTP results reach the model through the main queue, which must be run before they count.
 */
#include <gtest/gtest.h>

#include "AppModelFixture.h"
#include "EmbeddedEngine.h"
#include "EngineFixture.h"
#include "TestRuntime.h"

namespace qm::testing {
namespace {

using fakes::ScriptedHttp;

// Parsing is an exact match, with no trimming and no case folding: "pc " and "PC" both give
// nullopt. Stored settings depend on this, since a raw value that fails to parse is treated like a
// missing one.
TEST(ModeTest, RawValuesParseExactly) {
    for (Mode mode : {Mode::direct, Mode::pc, Mode::demo})
        EXPECT_EQ(modeFromRawValue(rawValue(mode)), mode);
    EXPECT_EQ(rawValue(Mode::pc), "pc");
    for (const char* other : {"PC", "Direct", " pc", "pc ", "", "demo\n"})
        EXPECT_EQ(modeFromRawValue(other), std::nullopt) << other;
}

// Two connected phases differ when their URLs differ, so moving from one server to another counts
// as a change of phase even though the kind stays the same.
TEST(PhaseTest, EqualityGoesByCaseAndUrl) {
    EXPECT_EQ(connectedTo("http://127.0.0.1:8080/"), connectedTo("http://127.0.0.1:8080/"));
    EXPECT_NE(connectedTo("http://127.0.0.1:8080/"), connectedTo("http://127.0.0.2:8080/"));
    EXPECT_NE(Phase::finding(), Phase::unreachable());
    EXPECT_EQ(Phase::finding(), Phase::finding());
}

// An empty stored leaves the settings key absent, which is a different input from a key that holds
// unusable text such as "PC".
struct ModeCase {
    std::string name;
    std::optional<std::string> stored;
    System system;
    Mode expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* out) {
    *out << c.name;
}

class InitialModeTest : public AppModelTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(InitialModeTest, StoredModeOrDefaultBySystem) {
    // Both the setting and the system have to be in place before make(), because the mode is
    // settled while the model is being built.
    if (GetParam().stored)
        fake.settings.strings["qmMode"] = *GetParam().stored;
    fake.device.systemValue = GetParam().system;
    EXPECT_EQ(make().mode(), GetParam().expected);
}

// A readable stored mode wins over the system, so "direct" stays direct even on iOS 12. Without
// one the system decides: 13.0 and Linux give direct, 12.5 gives pc. "PC" does not parse and falls
// to the same defaults, direct on Linux and pc on 12.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialModeTest,
    ::testing::Values(ModeCase{"NoneOnLinux", std::nullopt, System::linuxSystem(), Mode::direct},
                      ModeCase{"NoneOn13", std::nullopt, System::iOS(13, 0), Mode::direct},
                      ModeCase{"NoneOn12", std::nullopt, System::iOS(12, 5), Mode::pc},
                      ModeCase{"WrongCaseOnLinux", "PC", System::linuxSystem(), Mode::direct},
                      ModeCase{"WrongCaseOn12", "PC", System::iOS(12, 0), Mode::pc},
                      ModeCase{"DemoOn12", "demo", System::iOS(12, 0), Mode::demo},
                      ModeCase{"PcOnLinux", "pc", System::linuxSystem(), Mode::pc},
                      ModeCase{"DirectOn12", "direct", System::iOS(12, 0), Mode::direct}),
    [](const auto& info) { return info.param.name; });

// Building the model starts the Bonjour search but sends no probe and no notification, even after
// ten virtual seconds. Connecting needs a separate call, which lets the owner attach its observer
// first.
TEST_F(AppModelTest, InitStartsBrowsingAndDoesNotConnect) {
    auto& m = make();
    EXPECT_EQ(m.phase(), Phase::finding());
    EXPECT_EQ(m.status(), "Looking for the Quillmere computer…");
    EXPECT_TRUE(m.found().empty());
    EXPECT_EQ(m.lastError(), "");
    auto& browser = fake.browsers.browser();
    // The size is asserted rather than expected because the next check indexes the first search.
    ASSERT_EQ(browser.searches.size(), 1u);
    EXPECT_EQ(browser.searches[0],
              std::make_pair(std::string("_quillmere._tcp."), std::string("local.")));
    EXPECT_NE(browser.delegate(), nullptr);
    fake.main.advance(10);
    EXPECT_TRUE(probed().empty());
    EXPECT_TRUE(seen.empty());
}

struct AddressCase {
    std::string name;
    std::string stored;
    std::string tidied;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

class StoredAddressTest : public AppModelTest, public ::testing::WithParamInterface<AddressCase> {};

// Tidying happens on reading alone. The stored text stays as it was and no write is recorded, so
// merely starting the app never alters the user's setting.
TEST_P(StoredAddressTest, ReadTidiedAndNotWrittenBack) {
    fake.settings.strings["qmAddress"] = GetParam().stored;
    EXPECT_EQ(make().lastAddress(), GetParam().tidied);
    EXPECT_EQ(fake.settings.strings["qmAddress"], GetParam().stored);
    EXPECT_TRUE(fake.settings.writes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredAddressTest,
    ::testing::Values(AddressCase{"HostGetsItsPort", "192.168.1.20", "192.168.1.20:8080"},
                      AddressCase{"Blanks", " 10.0.0.5:3000\n", "10.0.0.5:3000"},
                      AddressCase{"HttpsWithPath", "https://10.0.0.5/app", "https://10.0.0.5/app/"},
                      AddressCase{"WholeHttpUrl", "http://10.0.0.5:8080/", "10.0.0.5:8080"},
                      AddressCase{"Ipv6", "[fd00::5]:9000", "[fd00::5]:9000"},
                      AddressCase{"NoHost", "http://", "http://"},
                      AddressCase{"NoAddress", "not an address", "not an address"},
                      AddressCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(AppModelTest, NoStoredAddressReadsEmpty) {
    EXPECT_EQ(make().lastAddress(), "");
}

// The base SetUp runs first, then the mode is stored; no model exists yet, so each test can still
// add the demo page or leave it out.
class DemoTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        fake.settings.strings["qmMode"] = "demo";
    }
};

// Demo mode goes straight to connected within connect(): the single notification already carries
// the final phase, with no finding step before it. The status text is left at its initial value,
// and no HTTP probe is sent.
TEST_F(DemoTest, PageShownAtOnceWithOneNotification) {
    std::string page = fake.bundle.folder.addFile("demo/index.html", "<p>demo</p>");
    auto& m = make();
    m.connect();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(m.phase(), Phase::connected(Url::fileUrl(page)));
    EXPECT_EQ(seen[0].phase, m.phase());
    EXPECT_EQ(m.status(), "Looking for the Quillmere computer…");
    EXPECT_EQ(Demo::page(fake.bundle), Url::fileUrl(page));
    EXPECT_TRUE(probed().empty());
}

// A missing page is reported through the status, while the last error stays empty because no probe
// was made. The failure too arrives as one notification.
TEST_F(DemoTest, NoPageIsUnreachableWithItsText) {
    auto& m = make();
    m.connect();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.status(), "This copy of the app has no demo. Get the newest Quillmere app from "
                          "the Download page.");
    EXPECT_EQ(m.lastError(), "");
    EXPECT_EQ(Demo::page(fake.bundle), std::nullopt);
}

// lost() acts here only from connected and becameActive() only from unreachable; in other phases
// they are silent. The notification count shows it: 0 after both calls while finding, 1 after
// connect(), still 1 after becameActive(), 2 after the first lost(), still 2 after the second, and
// 3 once becameActive() has reconnected.
TEST_F(DemoTest, LostAndBecameActive) {
    fake.bundle.folder.addFile("demo/index.html");
    auto& m = make();
    m.lost();
    m.becameActive();
    EXPECT_TRUE(seen.empty()) << "lost() while finding and becameActive() while finding";
    m.connect();
    m.becameActive();
    EXPECT_EQ(seen.size(), 1u) << "becameActive() while connected";
    m.lost();
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.status(), "The demo stopped.");
    EXPECT_EQ(m.lastError(), "");
    m.lost();
    EXPECT_EQ(seen.size(), 2u) << "lost() while unreachable";
    m.becameActive();
    EXPECT_TRUE(m.phase().isConnected());
    EXPECT_EQ(seen.size(), 3u);
}

// Choosing the current mode again must not write the setting or begin an attempt. Otherwise a
// repeated tap on the same tile would restart a connection.
TEST_F(AppModelTest, SetModeToTheSameModeDoesNothing) {
    fake.settings.strings["qmMode"] = "pc";
    auto& m = make();
    m.setMode(Mode::pc);
    fake.main.advance(10);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(fake.settings.writes.empty());
    EXPECT_EQ(m.phase(), Phase::finding());
}

// A real change writes the mode exactly once and starts connecting by itself, so the caller does
// not follow setMode() with connect().
TEST_F(AppModelTest, SetModeStoresItAndConnects) {
    fake.settings.strings["qmMode"] = "pc";
    fake.bundle.folder.addFile("demo/index.html");
    auto& m = make();
    m.setMode(Mode::demo);
    EXPECT_EQ(fake.settings.writes,
              (std::vector<std::pair<std::string, std::string>>{{"qmMode", "demo"}}));
    EXPECT_EQ(m.mode(), Mode::demo);
    EXPECT_TRUE(m.phase().isConnected());
}

class PcTest : public AppModelTest {
protected:
    void SetUp() override {
        AppModelTest::SetUp();
        fake.settings.strings["qmMode"] = "pc";
    }
};

TEST_F(PcTest, FirstPassTriesLastAddressThenEveryFoundUrlInListOrder) {
    fake.settings.strings["qmAddress"] = "192.168.1.20";
    auto& m = make();
    announce("Quillmere on stage", "10.0.0.7");
    announce("Quillmere on FOH", "192.168.1.20,10.0.0.5", "8080");
    fake.http.answerOthers(ScriptedHttp::failure("Could not connect: Connection refused"));
    // The announcements have already notified, so the record is emptied here to count what
    // connect() alone sends.
    seen.clear();
    m.connect();
    fake.main.runUntilIdle();
    EXPECT_EQ(probed(), (std::vector<std::string>{probeOf("http://192.168.1.20:8080/"),
                                                  probeOf("http://192.168.1.20:8080/"),
                                                  probeOf("http://10.0.0.5:8080/"),
                                                  probeOf("http://10.0.0.7:8080/")}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, "Looking for the Quillmere computer…");
    // A first pass in which each probe fails does not end the attempt; the phase stays finding
    // until the second pass has had its turn.
    EXPECT_EQ(m.phase(), Phase::finding());
}

TEST_F(PcTest, SecondPassFourSecondsLaterTriesWhatIsFoundThen) {
    fake.settings.strings["qmAddress"] = "192.168.1.20";
    auto& m = make();
    fake.http.answerOthers(ScriptedHttp::failure("Could not connect: Connection refused"));
    m.connect();
    fake.main.runUntilIdle();
    ASSERT_EQ(probed().size(), 1u);
    fake.main.advance(3.9);
    EXPECT_EQ(probed().size(), 1u);
    // Published while finding: only replaces the list, which the second pass reads.
    announce("Quillmere on FOH", "10.0.0.5");
    EXPECT_EQ(m.phase(), Phase::finding());
    EXPECT_EQ(probed().size(), 1u);
    answer("http://10.0.0.5:8080/", ScriptedHttp::manifest());
    fake.main.advance(0.1);
    EXPECT_EQ(probed(), (std::vector<std::string>{probeOf("http://192.168.1.20:8080/"),
                                                  probeOf("http://10.0.0.5:8080/")}));
    EXPECT_EQ(m.phase(), connectedTo("http://10.0.0.5:8080/"));
    EXPECT_EQ(m.lastAddress(), "10.0.0.5:8080");
    EXPECT_EQ(fake.settings.strings["qmAddress"], "10.0.0.5:8080");
}

// With no stored address and no server found, the first pass has nothing to probe, but the
// four-second wait still happens to give Bonjour time. The two notifications are the start of the
// search and the unreachable end, and the error stays empty.
TEST_F(PcTest, NothingAnywhereEndsUnreachableWithTheLastFailure) {
    auto& m = make();
    m.connect();
    EXPECT_TRUE(probed().empty());
    EXPECT_EQ(fake.main.nextDueIn(), 4.0);
    fake.main.advance(4.0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.lastError(), "") << "no probe has failed yet";
    EXPECT_EQ(m.status(), "Looking for the Quillmere computer…");
}

TEST_F(PcTest, LastErrorNamesTheLastUrlTried) {
    auto& m = make();
    announce("Quillmere on A", "10.0.0.5,10.0.0.6");
    answer("http://10.0.0.5:8080/", ScriptedHttp::status(404));
    answer("http://10.0.0.6:8080/", ScriptedHttp::failure("Connection timed out"));
    m.connect();
    fake.main.advance(10);
    EXPECT_EQ(probed().size(), 4u);
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.lastError(), "http://10.0.0.6:8080/: Connection timed out");
    EXPECT_EQ(fake.log.lines().back(), "Quillmere: http://10.0.0.6:8080/: Connection timed out");
}

// Starting an attempt makes the earlier one's results void in two ways: a result already queued is
// ignored on arrival, and a probe still in flight is cancelled. Without the first, the old success
// would connect the model and write the address.
TEST_F(PcTest, ASecondConnectDropsEveryResultOfTheFirst) {
    fake.settings.strings["qmAddress"] = "192.168.1.20";
    auto& m = make();
    m.connect();
    // The first attempt's success is on its way to the main queue when the second starts:
    // dropped.
    fake.http.completeNext(ScriptedHttp::manifest());
    m.connect();
    fake.main.runUntilIdle();
    EXPECT_EQ(m.phase(), Phase::finding());
    EXPECT_TRUE(fake.settings.writes.empty());
    // A probe still waiting when a newer attempt starts is cancelled.
    m.connect();
    EXPECT_EQ(fake.http.cancelledUrls(),
              std::vector<std::string>{probeOf("http://192.168.1.20:8080/")});
    // The probe left waiting belongs to the third attempt. When it fails and four seconds pass
    // with no server found, that attempt alone ends unreachable, giving the fourth notification.
    ASSERT_EQ(fake.http.waiting(), 1u);
    fake.http.completeNext(ScriptedHttp::failure("Connection refused"));
    fake.main.advance(4.0);
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(seen.size(), 4u) << "three Looking notifications and one unreachable";
}

// The first connect() leaves its second pass on the timer, and use() supersedes that attempt. The
// server announced in between would be probed at 4.0 seconds if the old pass still ran. The status
// shows the address as typed, while the probe uses it with port 8080.
TEST_F(PcTest, AStaleSecondPassDoesNotRun) {
    auto& m = make();
    m.connect();
    EXPECT_EQ(fake.main.pending(), 1u);
    m.use("10.0.0.9");
    announce("Quillmere on A", "10.0.0.5");
    fake.main.advance(4.0);
    EXPECT_EQ(probed(), std::vector<std::string>{probeOf("http://10.0.0.9:8080/")})
        << "the first attempt's second pass must not probe the found server";
    EXPECT_EQ(m.status(), "Trying 10.0.0.9…");
}

// The mode and phase describe the state before the browser publishes; reconnects says whether that
// publication alone should start a new attempt.
struct BonjourCase {
    std::string name;
    Mode mode;
    Phase::Kind phase;
    bool emptyList;
    bool reconnects;
};

void PrintTo(const BonjourCase& c, std::ostream* out) {
    *out << c.name;
}

class BonjourTest : public AppModelTest, public ::testing::WithParamInterface<BonjourCase> {};

// Each case brings the model to its phase, publishes one list, and compares the probes and
// notifications that follow. A reconnect needs three things together: pc mode, the unreachable
// phase and a list that is not empty.
TEST_P(BonjourTest, ReconnectsOnlyFromPcUnreachableWithServers) {
    const auto& c = GetParam();
    fake.settings.strings["qmMode"] = rawValue(c.mode);
    fake.device.systemValue = System::iOS(12, 0); // direct fails at once, without the engine
    auto& m = make();
    if (c.phase == Phase::Kind::connected) {
        answer("http://10.0.0.1:8080/", ScriptedHttp::manifest());
        m.use("10.0.0.1");
    } else if (c.phase == Phase::Kind::unreachable) {
        // For the unreachable cases pc gets there after the four-second second pass, demo because
        // no page was added, and direct because the system is too old. The finding case skips
        // connect() and so stays as built.
        m.connect();
    }
    fake.main.advance(4.0);
    ASSERT_EQ(m.phase().kind(), c.phase);
    size_t probes = probed().size();
    seen.clear();
    // Removing a service that was never announced still makes the browser publish its list, which
    // is how an empty one reaches the model.
    if (c.emptyList)
        fake.browsers.browser().remove("Quillmere on nobody");
    else
        announce("Quillmere on FOH", "10.0.0.5");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].phase.kind(), c.phase) << "found is replaced and notified first";
    EXPECT_EQ(m.found().size(), c.emptyList ? 0u : 1u);
    // A reconnect adds one notification, the new attempt's finding phase, to the one for the
    // changed list. With no stored address it also adds exactly one probe, for the server just
    // found.
    EXPECT_EQ(seen.size(), c.reconnects ? 2u : 1u);
    EXPECT_EQ(probed().size(), probes + (c.reconnects ? 1 : 0));
    if (c.reconnects) {
        EXPECT_EQ(m.phase(), Phase::finding());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BonjourTest,
    ::testing::Values(
        BonjourCase{"PcUnreachable", Mode::pc, Phase::Kind::unreachable, false, true},
        BonjourCase{"PcUnreachableEmpty", Mode::pc, Phase::Kind::unreachable, true, false},
        BonjourCase{"PcFinding", Mode::pc, Phase::Kind::finding, false, false},
        BonjourCase{"PcConnected", Mode::pc, Phase::Kind::connected, false, false},
        BonjourCase{"DemoUnreachable", Mode::demo, Phase::Kind::unreachable, false, false},
        BonjourCase{"DirectUnreachable", Mode::direct, Phase::Kind::unreachable, false, false}),
    [](const auto& info) { return info.param.name; });

// Unlike demo and direct, pc mode writes no text of its own on lost(). The error from the first,
// refused use() survives the later success and is still there afterwards. becameActive() then
// reaches the server again through the address that the successful use() stored.
TEST_F(PcTest, LostLeavesStatusAndErrorAndBecameActiveReconnects) {
    auto& m = make();
    fake.http.answerOthers(ScriptedHttp::failure("Connection refused"));
    m.use("10.0.0.1");
    fake.main.runUntilIdle();
    answer("http://10.0.0.1:8080/", ScriptedHttp::manifest());
    m.use("10.0.0.1");
    fake.main.runUntilIdle();
    ASSERT_TRUE(m.phase().isConnected());
    size_t notified = seen.size();
    m.lost();
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.status(), "Trying 10.0.0.1…");
    EXPECT_EQ(m.lastError(), "http://10.0.0.1:8080/: Connection refused");
    EXPECT_EQ(seen.size(), notified + 1);
    m.becameActive();
    fake.main.runUntilIdle();
    EXPECT_EQ(m.phase(), connectedTo("http://10.0.0.1:8080/")) << "the last address answers";
}

// The system check comes before any engine or network work, so the failure is the only
// notification. The device's word, here "iPhone", is placed into the message.
TEST_F(AppModelTest, DirectOnAnOldSystemFailsAtOnce) {
    fake.device.systemValue = System::iOS(12, 4);
    fake.device.wordValue = "iPhone";
    fake.settings.strings["qmMode"] = "direct";
    auto& m = make();
    m.connect();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.status(), "Direct to the desk needs iOS 13 or newer. On this iPhone, use Through "
                          "the Quillmere computer.");
    EXPECT_TRUE(probed().empty());
}

// lost() in direct needs a running engine: the recording runtime, held until released.
class DirectLostTest : public AppModelTest {
protected:
    // The engine's state belongs to the process, not to the fixture, so it is reset before and
    // after each test. The runtime is held so that the engine cannot stop by itself while a test
    // is checking lost().
    void SetUp() override {
        AppModelTest::SetUp();
        EmbeddedEngine::resetForTesting();
        runtime.reset(0, true);
        addEngine(fake.bundle, QM_RECORDING_RUNTIME);
        fake.settings.strings["qmMode"] = "direct";
    }
    // The order matters: the held runtime is released first, then its post to the main queue is
    // awaited and run, and only then is the engine state reset. Resetting earlier could let a late
    // post land on state that the next test uses.
    void TearDown() override {
        runtime.release();
        if (waitForPost(fake.main))
            fake.main.runUntilIdle();
        EmbeddedEngine::resetForTesting();
        AppModelTest::TearDown();
    }
    TestRuntime runtime{QM_RECORDING_RUNTIME};
};

// Direct mode replaces the status with its own text and leaves the error empty. No address is
// written on success, so the user's stored computer address is not overwritten by the loopback
// URL, as it would be after a success in pc mode.
TEST_F(DirectLostTest, LostNamesTheDevice) {
    answer("http://127.0.0.1:8080/", ScriptedHttp::manifest());
    auto& m = make();
    m.connect();
    fake.main.runUntilIdle();
    ASSERT_EQ(m.phase(), connectedTo("http://127.0.0.1:8080/"));
    m.lost();
    EXPECT_EQ(m.phase(), Phase::unreachable());
    EXPECT_EQ(m.status(), "Quillmere on this device stopped answering.");
    EXPECT_EQ(m.lastError(), "");
    EXPECT_TRUE(fake.settings.writes.empty()) << "the engine's URL is not remembered";
}

} // namespace
} // namespace qm::testing
