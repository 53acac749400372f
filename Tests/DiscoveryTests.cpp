/*
 * Drives a Discovery through a scripted browser: a test has the browser find a service by instance
 * name, resolves it with TXT data, and reads the lists that arrive through onChange. The fixture
 * keeps the published lists in order, so tests can check both how often a list came and what the
 * latest one held. Being found and being listed are separate states: the browser's report alone
 * puts a service in serviceNames(), while a place in the published list depends on its TXT data.
 * Later updates and removals go through the same browser and service objects.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Discovery.h"
#include "FakePlatform.h"

namespace qm::testing {
namespace {

using fakes::ScriptedService;
using fakes::txtWire;
using Entries = std::vector<std::pair<std::string, Bytes>>;

class DiscoveryTest : public ::testing::Test {
protected:
    // Both links must be in place before a test finds a service: the browser reports to its
    // delegate, and onChange stores what comes out of it.
    DiscoveryTest() {
        discovery->onChange = [this](const std::vector<Found>& list) { published.push_back(list); };
        discovery->browser().setDelegate(discovery.get());
    }

    fakes::ScriptedBrowser& browser() { return fake.browsers.browser(); }
    // Finds and resolves in one step. The returned service lets a test send later TXT updates or
    // look at its state after a removal.
    std::shared_ptr<ScriptedService> list(const std::string& name, const Entries& txt) {
        auto service = browser().find(name);
        service->resolve(txtWire(txt));
        return service;
    }
    // Reads the latest publication, so at least one list must have been published before the call.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& found : published.back())
            out.push_back(found.name);
        return out;
    }

    fakes::FakePlatform fake;
    // Declared after fake, whose browsers it is built from, and so destroyed before it. A pointer,
    // so that a test can end it early with reset().
    std::unique_ptr<Discovery> discovery = std::make_unique<Discovery>(fake.browsers);
    std::vector<std::vector<Found>> published;
};

// Each text must be a valid URL, as the result of parse is dereferenced unchecked.
std::vector<Url> urls(std::initializer_list<const char*> texts) {
    std::vector<Url> out;
    for (const char* text : texts)
        out.push_back(*Url::parse(text));
    return out;
}

TEST_F(DiscoveryTest, AFoundServiceIsResolvedAndMonitoredButNotListed) {
    auto service = browser().find("Quillmere on FOH", true);
    EXPECT_EQ(discovery->serviceNames(), std::vector<std::string>{"Quillmere on FOH"});
    EXPECT_EQ(service->delegate(), discovery.get());
    // One entry means one resolve call, made with a timeout of 5.0.
    EXPECT_EQ(service->resolveTimeouts, std::vector<double>{5.0});
    EXPECT_TRUE(service->monitoring);
    service->resolve();
    EXPECT_TRUE(published.empty()) << "a resolution without TXT data changes nothing";
}

TEST_F(DiscoveryTest, ListedFromItsTxtRecord) {
    list("Quillmere on FOH-Laptop", {{"ip", "192.168.1.20,10.0.0.5"}});
    ASSERT_EQ(published.size(), 1u);
    ASSERT_EQ(published[0].size(), 1u);
    const Found& found = published[0][0];
    // The id keeps the whole instance name; only the shown name loses "Quillmere on ".
    EXPECT_EQ(found.id, "Quillmere on FOH-Laptop");
    EXPECT_EQ(found.name, "FOH-Laptop");
    // With no port entry 8080 is used, and the addresses keep their order in the record.
    EXPECT_EQ(found.urls, urls({"http://192.168.1.20:8080/", "http://10.0.0.5:8080/"}));
}

struct TxtCase {
    std::string name;
    Entries txt;
    std::vector<std::string> expected;
};

// GoogleTest finds this by argument lookup and prints the case's name in messages instead of the
// struct's raw bytes.
void PrintTo(const TxtCase& c, std::ostream* out) {
    *out << c.name;
}

class TxtRecordTest : public DiscoveryTest, public ::testing::WithParamInterface<TxtCase> {};

TEST_P(TxtRecordTest, UrlsFromIpAndPort) {
    list("Quillmere on A", GetParam().txt);
    ASSERT_EQ(published.size(), 1u);
    std::vector<std::string> got;
    // An unlisted server and a listed one without URLs both leave got empty, so a case expecting
    // {} accepts either.
    if (!published[0].empty())
        for (const auto& url : published[0][0].urls)
            got.push_back(url.absoluteString());
    EXPECT_EQ(got, GetParam().expected);
}

// A TXT entry holds at most 255 bytes and "ip=" takes three, which leaves 252 for the value. Each
// round adds two, so the loop ends at 252 bytes with 126 pieces.
std::string manyPieces() {
    std::string ip;
    while (ip.size() + 2 <= 252)
        ip += "1,";
    return ip;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TxtRecordTest,
    ::testing::Values(
        TxtCase{"EmptyPiecesDropped",
                {{"ip", "192.168.1.20,,10.0.0.5,"}},
                {"http://192.168.1.20:8080/", "http://10.0.0.5:8080/"}},
        TxtCase{"EmptyPortIs8080", {{"ip", "10.0.0.5"}, {"port", ""}}, {"http://10.0.0.5:8080/"}},
        TxtCase{"Port9000", {{"port", "9000"}, {"ip", "10.0.0.5"}}, {"http://10.0.0.5:9000/"}},
        TxtCase{"BlankAfterCommaStaysAndFailsToParse",
                {{"ip", "192.168.1.20, 10.0.0.5"}},
                {"http://192.168.1.20:8080/"}},
        TxtCase{"PortNotTrimmed", {{"ip", "10.0.0.5"}, {"port", " 9000"}}, {}},
        TxtCase{"PortNotANumber", {{"ip", "10.0.0.5"}, {"port", "http"}}, {}},
        TxtCase{"IpNotUtf8", {{"ip", "10.0.0.5\xff"}}, {}},
        TxtCase{"PortNotUtf8", {{"ip", "10.0.0.5"}, {"port", "90\xc3"}}, {"http://10.0.0.5:8080/"}},
        TxtCase{"NoIp", {{"port", "9000"}}, {}}, TxtCase{"OnlyCommas", {{"ip", ",,,"}}, {}},
        TxtCase{"EmptyKeySkipped", {{"", "x"}, {"ip", "10.0.0.5"}}, {"http://10.0.0.5:8080/"}},
        TxtCase{"FirstOfTwoIpKeys",
                {{"ip", "10.0.0.5"}, {"ip", "10.0.0.6"}},
                {"http://10.0.0.5:8080/"}},
        TxtCase{
            "NonAsciiHostSkipped", {{"ip", "bühne.local,10.0.0.5"}}, {"http://10.0.0.5:8080/"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DiscoveryTest, TheLongestIpValueGivesEveryPiece) {
    list("Quillmere on A", {{"ip", manyPieces()}});
    ASSERT_EQ(published.back().size(), 1u);
    // The value ends in a comma, and the empty piece after it is dropped: 126 URLs, not 127.
    EXPECT_EQ(published.back()[0].urls.size(), 126u);
    EXPECT_EQ(published.back()[0].urls.back().absoluteString(), "http://1:8080/");
}

TEST_F(DiscoveryTest, TruncatedOrGarbageTxtDataUnlists) {
    auto service = list("Quillmere on A", {{"ip", "10.0.0.5"}});
    // The length byte claims 255 bytes but only 11 follow, so the entry runs past the end and its
    // address must not be used.
    service->updateTXT(std::string("\xff", 1) + "ip=10.0.0.6");
    EXPECT_TRUE(published.back().empty());
    // Reads as 1000 entries of three bytes each (4000 / 4), none of them an ip.
    service->updateTXT(Bytes(4000, '\x03'));
    EXPECT_TRUE(published.back().empty());
    service->updateTXT(txtWire({{"ip", "10.0.0.7"}}));
    EXPECT_EQ(published.back()[0].urls, urls({"http://10.0.0.7:8080/"}));
}

TEST_F(DiscoveryTest, UpdateWithoutIpRemovesTheServer) {
    // B is listed first on purpose: A must still come ahead of it below, which makes A the entry
    // at index 0.
    list("Quillmere on B", {{"ip", "10.0.0.6"}});
    auto a = list("Quillmere on A", {{"ip", "10.0.0.5"}});
    ASSERT_EQ(published.back().size(), 2u);
    a->updateTXT(txtWire({{"port", "9000"}}));
    EXPECT_EQ(names(), std::vector<std::string>{"B"});
    EXPECT_EQ(discovery->serviceNames().size(), 2u) << "still found, no longer listed";
    a->updateTXT(txtWire({{"ip", "10.0.0.5"}, {"port", "9000"}}));
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(published.back()[0].urls, urls({"http://10.0.0.5:9000/"}));
}

// A removal publishes even when the list stays the same. Finding B without TXT data publishes
// nothing, so the second list comes from its removal, and the third from a name that was never
// found.
TEST_F(DiscoveryTest, RemovingAServiceNeverListedStillPublishes) {
    list("Quillmere on A", {{"ip", "10.0.0.5"}});
    browser().find("Quillmere on B");
    browser().remove("Quillmere on B");
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1], published[0]);
    browser().remove("Quillmere on never seen");
    EXPECT_EQ(published.size(), 3u);
}

// Finding a name again adds a second service beside the first, resolved on its own. Removal goes
// by name, so it has to drop both.
TEST_F(DiscoveryTest, FoundTwiceThenOneRemovalTakesOutBoth) {
    auto first = list("Quillmere on A", {{"ip", "10.0.0.5"}});
    auto second = browser().find("Quillmere on A");
    EXPECT_EQ(discovery->serviceNames(),
              (std::vector<std::string>{"Quillmere on A", "Quillmere on A"}));
    EXPECT_EQ(second->resolveTimeouts.size(), 1u);
    browser().remove("Quillmere on A");
    EXPECT_TRUE(discovery->serviceNames().empty());
    EXPECT_TRUE(published.back().empty());
    // The test's own shared pointers keep both services alive, so their state can be read after
    // the removal.
    for (const auto& held : {first, second}) {
        EXPECT_FALSE(held->monitoring);
        EXPECT_EQ(held->delegate(), nullptr) << "a dropped service must not call back";
    }
}

TEST_F(DiscoveryTest, ChangesWithoutAListenerAreKeptForTheNextPublication) {
    // With no listener set, listing must neither fail nor lose the change.
    discovery->onChange = nullptr;
    list("Quillmere on A", {{"ip", "10.0.0.5"}});
    list("Quillmere on B", {{"ip", "10.0.0.6"}});
    discovery->onChange = [this](const std::vector<Found>& found) { published.push_back(found); };
    EXPECT_TRUE(published.empty());
    // C was never found; its removal only serves to trigger a publication, which then carries A
    // and B.
    browser().remove("Quillmere on C");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

// Capitals sort before small letters, so "FOH" comes ahead of "stage".
TEST_F(DiscoveryTest, SortedByNameCaseSensitively) {
    list("Quillmere on stage", {{"ip", "10.0.0.1"}});
    list("Quillmere on Booth", {{"ip", "10.0.0.2"}});
    list("Quillmere on FOH", {{"ip", "10.0.0.3"}});
    EXPECT_EQ(names(), (std::vector<std::string>{"Booth", "FOH", "stage"}));
}

TEST_F(DiscoveryTest, SortedByComposedForms) {
    // "é" spelled e + U+0301: by its bytes it comes before "f", composed after it.
    list("Quillmere on e\u0301cole", {{"ip", "10.0.0.1"}});
    list("Quillmere on fanfare", {{"ip", "10.0.0.2"}});
    list("Quillmere on zebra", {{"ip", "10.0.0.3"}});
    // Composed, é is U+00E9 and sorts after z (U+007A). The published name keeps its decomposed
    // spelling: composing is for the comparison only.
    EXPECT_EQ(names(), (std::vector<std::string>{"fanfare", "zebra", "e\u0301cole"}));
}

struct NameCase {
    std::string name;
    std::string instance;
    std::string shown;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

class ShownNameTest : public DiscoveryTest, public ::testing::WithParamInterface<NameCase> {};

// The text is dropped wherever it stands in the name, while the id stays as it was announced.
TEST_P(ShownNameTest, EveryQuillmereOnIsDropped) {
    list(GetParam().instance, {{"ip", "10.0.0.5"}});
    ASSERT_EQ(published.back().size(), 1u);
    EXPECT_EQ(published.back()[0].id, GetParam().instance);
    EXPECT_EQ(published.back()[0].name, GetParam().shown);
}

// The name is gone through once. Taking the inner "Quillmere on " out of "QuillmQuillmere on ere
// on X" joins the rest into "Quillmere on X", which is not searched again. An instance that is
// nothing but the prefix is still listed, under an empty name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShownNameTest,
    ::testing::Values(NameCase{"OnlyThePrefix", "Quillmere on ", ""},
                      NameCase{"InTheMiddle", "FOH Quillmere on desk", "FOH desk"},
                      NameCase{"Twice", "Quillmere on Quillmere on X", "X"},
                      NameCase{"OneInsideAnother", "QuillmQuillmere on ere on X", "Quillmere on X"},
                      NameCase{"LowerCaseStays", "quillmere on X", "quillmere on X"},
                      NameCase{"NoPrefix", "Booth", "Booth"}),
    [](const auto& info) { return std::string(info.param.name); });

// The two instance names differ, so equal shown names must not merge them.
TEST_F(DiscoveryTest, EqualNamesAreBothListed) {
    list("Quillmere on A", {{"ip", "10.0.0.1"}});
    list("A", {{"ip", "10.0.0.2"}});
    ASSERT_EQ(published.back().size(), 2u);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "A"}));
}

TEST_F(DiscoveryTest, ServicesForgetADiscoveryThatIsGone) {
    auto service = browser().find("Quillmere on A");
    // The service outlives the discovery here; a delegate left set would point to a destroyed
    // object.
    discovery.reset();
    EXPECT_EQ(service->delegate(), nullptr);
}

} // namespace
} // namespace qm::testing
