// Discovery on the real Avahi browser, against services announced on lo by
// avahi-publish-service. Run through avahi-netns.sh, which gives the test a daemon of its
// own in a network namespace that has nothing but lo.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "ChildProcess.h"
#include "Discovery.h"
#include "Linux/ServiceBrowser/AvahiServiceBrowser.h"
#include "MainLoop.h"

namespace qm {
namespace {

using mainloop::ChildProcess;

// The service stays announced while the child process runs, so a test keeps the returned pointer
// and calls stop() to withdraw it. The 9 is the port Avahi itself publishes; no expected URL below
// carries it, because their ports come from the TXT record or are 8080.
std::unique_ptr<ChildProcess> announce(const std::string& name, std::vector<std::string> txt) {
    std::vector<std::string> argv{"avahi-publish-service", name, "_quillmere._tcp", "9"};
    argv.insert(argv.end(), txt.begin(), txt.end());
    auto publisher = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(publisher->started());
    return publisher;
}

// Each text must be a valid URL, since the parse result is dereferenced unchecked.
Found found(const std::string& id, const std::string& name, std::vector<std::string> urls) {
    Found entry{id, name, {}};
    for (const auto& text : urls)
        entry.urls.push_back(*Url::parse(text));
    return entry;
}

std::string describe(const std::vector<Found>& list) {
    std::ostringstream out;
    out << "[";
    for (const auto& entry : list) {
        out << " {" << entry.id << " | " << entry.name << " |";
        for (const auto& url : entry.urls)
            out << " " << url.absoluteString();
        out << "}";
    }
    out << " ]";
    return out.str();
}

class DiscoveryOnAvahi : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps every published list, not just the newest, so that a test can also look back at
        // intermediate states.
        discovery.onChange = [this](const std::vector<Found>& list) { lists.push_back(list); };
        discovery.browser().setDelegate(&discovery);
        discovery.browser().searchForServices("_quillmere._tcp.", "local.");
    }

    // Waits up to ten seconds for the published list to become `expected`.
    void expectList(const std::vector<Found>& expected) {
        // Only the newest list counts, so states with one of two servers found are passed over.
        // The comparison includes order: Booth must precede FOH even when announced after it. An
        // expected empty list must really have been published; having heard nothing yet does not
        // match.
        bool seen =
            mainloop::spinUntil([&] { return !lists.empty() && lists.back() == expected; }, 10.0);
        EXPECT_TRUE(seen) << "expected " << describe(expected) << "\nlast published "
                          << (lists.empty() ? "nothing" : describe(lists.back()));
    }

    AvahiServiceBrowserFactory browsers;
    // Declared after the factory because it is constructed from it.
    Discovery discovery{browsers};
    std::vector<std::vector<Found>> lists;
};

TEST_F(DiscoveryOnAvahi, ListsAnnouncedServersFromTheirTxtRecords) {
    auto foh = announce("Quillmere on FOH", {"ip=127.0.0.2,127.0.0.3", "port=9000"});
    auto booth = announce("Quillmere on Booth", {"ip=127.0.0.4"});
    expectList({
        found("Quillmere on Booth", "Booth", {"http://127.0.0.4:8080/"}),
        found("Quillmere on FOH", "FOH", {"http://127.0.0.2:9000/", "http://127.0.0.3:9000/"}),
    });
}

TEST_F(DiscoveryOnAvahi, DropsEmptyPiecesAndSkipsServersWithoutAddresses) {
    // The ip value splits into four pieces, two of them empty, which leaves two URLs; the empty
    // port gives 8080. The listed name loses "Quillmere on " from its middle, while the id keeps
    // the full service name.
    auto gaps = announce("Stage Quillmere on Rack", {"ip=127.0.0.5,,127.0.0.6,", "port="});
    auto none = announce("Quillmere on Nowhere", {"port=9000"});
    auto blank = announce("Quillmere on Blank", {"ip=,", "port=9000"});
    expectList({found("Stage Quillmere on Rack", "Stage Rack",
                      {"http://127.0.0.5:8080/", "http://127.0.0.6:8080/"})});
    // The two without an address stay unlisted however long one waits.
    mainloop::spinFor(1.0);
    // Goes through every list published so far, so even a brief appearance fails the test.
    for (const auto& list : lists)
        for (const auto& entry : list)
            EXPECT_TRUE(entry.id != "Quillmere on Nowhere" && entry.id != "Quillmere on Blank")
                << describe(list);
}

TEST_F(DiscoveryOnAvahi, RemovesAServerWhoseAnnouncementEnds) {
    auto foh = announce("Quillmere on FOH", {"ip=127.0.0.2"});
    auto booth = announce("Quillmere on Booth", {"ip=127.0.0.4", "port=9001"});
    expectList({found("Quillmere on Booth", "Booth", {"http://127.0.0.4:9001/"}),
                found("Quillmere on FOH", "FOH", {"http://127.0.0.2:8080/"})});
    foh->stop();
    expectList({found("Quillmere on Booth", "Booth", {"http://127.0.0.4:9001/"})});
    booth->stop();
    expectList({});
    EXPECT_TRUE(discovery.serviceNames().empty());
}

TEST_F(DiscoveryOnAvahi, ListsAServerAgainWhenItComesBackWithAnotherRecord) {
    auto first = announce("Quillmere on FOH", {"ip=127.0.0.2"});
    expectList({found("Quillmere on FOH", "FOH", {"http://127.0.0.2:8080/"})});
    first->stop();
    // Waiting for the empty list makes sure the removal has arrived before the same name is
    // announced again.
    expectList({});
    auto again = announce("Quillmere on FOH", {"ip=127.0.0.3", "port=9002"});
    expectList({found("Quillmere on FOH", "FOH", {"http://127.0.0.3:9002/"})});
}

} // namespace
} // namespace qm
