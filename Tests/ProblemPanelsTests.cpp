// Both problem panels in every variant, on Linux and on the iOS systems 12, 13 and 14 with
// either device word: the lines, their styles, the buttons and their order, texts exact.
#include "ProblemPanels.h"

#include <gtest/gtest.h>

namespace qm::connect {
namespace {

using S = LineStyle;

// Takes the text by value and moves it into the PanelLine. Lines and PanelButtons can then stand
// side by side in one Panel, whose elements are variants read back with std::get.
PanelLine line(S style, std::string text) {
    return {style, std::move(text)};
}

// The device word goes in twice: "iPad" gives "The iPad and the desk must be..." and later "the
// iPad on that router's Wi-Fi". All the direct panels below end with this line.
std::string sameRouter(const std::string& device) {
    return "The " + device +
           " and the desk must be on the same router or Wi-Fi: the desk plugged into the sound "
           "team\u2019s router with a network cable, the " +
           device + " on that router\u2019s Wi-Fi.";
}

// The word and the system are separate inputs to the panels: the word is only put into sentences,
// while the system picks which sentences appear.
struct Host {
    const char* word;
    System system;
};
// Must stay above engineHosts, which copies it: globals of one source file are initialised in the
// order they are defined.
const Host linuxHost{"device", System::linuxSystem()};
// The systems the panels were first written for, where the engine runs.
const Host engineHosts[] = {
    linuxHost,
    {"iPad", System::iOS(13, 0)},
    {"iPhone", System::iOS(14, 2)},
};

// The callback would answer that the engine works, and an error text is passed too. Neither may
// change this panel: on iOS 12.4 the version alone decides, for both device words.
TEST(ProblemPanels, DirectOnAnOldSystemOffersPcAndDemoAndNeverAsksTheEngine) {
    for (const char* word : {"iPad", "iPhone"}) {
        SCOPED_TRACE(word);
        bool asked = false;
        // The assignment sets the flag and is also the answer, true. "ignored" stands where the
        // last error goes and appears nowhere in the expected panel.
        Panel panel = directProblem({"Direct needs iOS 13", "ignored", word, System::iOS(12, 4),
                                     [&] { return asked = true; }});
        // Panels compare element by element, so a missing, extra or swapped line or button fails
        // the test as surely as a changed text. The version is shown as major and minor, 12.4.
        Panel expected{
            line(S::directTitle, "Direct needs iOS 13"),
            line(S::advice, std::string("This ") + word +
                                " has iOS 12.4. Quillmere can still mix from it through the church "
                                "computer: choose Through the Quillmere computer above."),
            PanelButton{"Use the Quillmere computer", true, Action::pickPC},
            PanelButton{"Try the demo (no desk or computer needed)", false, Action::pickDemo},
            line(S::smallPrint, sameRouter(word)),
        };
        EXPECT_EQ(panel, expected);
        // The panel could come out right even if the engine had been asked and its answer dropped;
        // only the flag shows that.
        EXPECT_FALSE(asked);
    }
}

// Three hosts with and without a last error make six panels. Without an error a panel has five
// elements: title, two lines of advice, Retry and the router line. With one it has six.
TEST(ProblemPanels, DirectWithAWorkingEngine) {
    for (const auto& host : engineHosts)
        for (std::string lastError : {"", "The engine stopped (3)."}) {
            SCOPED_TRACE(std::string(host.word) + " " + lastError);
            const std::string title =
                "Quillmere couldn\u2019t start on this " + std::string(host.word) + ".";
            // The title is passed in ready made and must come back unchanged as the first line;
            // directProblem adds only what follows it.
            Panel panel =
                directProblem({title, lastError, host.word, host.system, [] { return true; }});
            Panel expected{
                line(S::directTitle, title),
                // Linux closes a program without a gesture to name.
                line(S::advice, host.system.isLinux()
                                    ? "\u2022 Close Quillmere and open it again."
                                    : "\u2022 Close Quillmere (swipe it away) and open it again."),
                line(S::advice, std::string("\u2022 Still not? Restart the ") + host.word +
                                    ", or use Through the Quillmere computer."),
            };
            // The error belongs between the advice and the Retry button, so the tail of the panel
            // is appended step by step. An empty error adds no line at all, not an empty one.
            if (!lastError.empty())
                expected.push_back(line(S::smallPrint, lastError));
            expected.push_back(PanelButton{"Retry", true, Action::retry});
            expected.push_back(line(S::smallPrint, sameRouter(host.word)));
            EXPECT_EQ(panel, expected);
        }
}

// Three lines and no button: a Retry could not bring an engine that is not there. The error passed
// in must not show either, unlike in the panel for a working engine.
TEST(ProblemPanels, DirectWithoutAnEngineHasNoButton) {
    const std::string title = "This copy of the app can only work through the Quillmere computer.";
    for (const auto& host : engineHosts) {
        SCOPED_TRACE(host.word);
        Panel expected{
            line(S::directTitle, title),
            // On Linux the engine comes with the package; on iOS with the app, sideloaded.
            line(S::advice, host.system.isLinux()
                                ? "Get the newest Quillmere package from the Download page and "
                                  "install it: it brings the engine. Until then, choose Through "
                                  "the Quillmere computer."
                                : "Get the newest Quillmere app from the Download page and put it "
                                  "on with Sideloadly. Until then, choose Through the Quillmere "
                                  "computer."),
            line(S::smallPrint, sameRouter(host.word)),
        };
        // The same expected panel serves two calls: one whose callback answers false, and one with
        // no callback at all. directProblem therefore has to check for a null callback before
        // calling it.
        EXPECT_EQ(
            directProblem({title, "some error", host.word, host.system, [] { return false; }}),
            expected);
        EXPECT_EQ(directProblem({title, "some error", host.word, host.system, nullptr}), expected)
            << "no way to ask counts as no engine";
    }
}

// Four hosts, two addresses and two errors make sixteen panels. The shortest, iOS 12 or 13 with
// neither address nor error, has five elements; the longest, Linux or iOS 14 with both, has eight.
TEST(ProblemPanels, PcForEverySystemWithAndWithoutAddressAndError) {
    // 13.0 and 14.0 stand on either side of the atLeast(14) step, so a limit moved by one major
    // version would fail here. 12.4 shows that this panel, unlike the direct one, has no special
    // form for an old system.
    const Host hosts[] = {linuxHost,
                          {"iPhone", System::iOS(12, 4)},
                          {"iPad", System::iOS(13, 0)},
                          {"iPad", System::iOS(14, 0)}};
    for (const auto& host : hosts)
        for (std::string address : {"", "192.168.1.20:8080"})
            for (std::string error : {"", "Could not connect: Connection refused"}) {
                // The brackets make an empty address or error visible in a failure message.
                SCOPED_TRACE(std::string(host.word) + " " + versionText(host.system.version) +
                             " [" + address + "] [" + error + "]");
                // These four lines open the panel in all sixteen cases. The status passed below is
                // one said by a running attempt, so no status line is expected between the title
                // and the summary.
                Panel expected{
                    line(S::pcTitle, "Can\u2019t reach the Quillmere PC"),
                    line(S::summary, std::string("The desk is fine: this ") + host.word +
                                         " can\u2019t find the computer running Quillmere."),
                    line(S::advice, "\u2022 Is the PC switched on and awake, with Quillmere open?"),
                    line(S::advice, std::string("\u2022 Is this ") + host.word +
                                        " on the same Wi-Fi as the PC (the sound team\u2019s, "
                                        "not the guest Wi-Fi)?"),
                };
                if (!address.empty())
                    expected.push_back(
                        line(S::advice, "\u2022 Last time it was at " + address + "."));
                // In the local-network line's place, what blocks the local network there.
                if (host.system.isLinux())
                    expected.push_back(line(
                        S::advice, "\u2022 If this device has a firewall, it must let the local "
                                   "network through: UDP port 5353 to find the PC, and the "
                                   "PC\u2019s port (8080 unless the PC shows another)."));
                else if (host.system.version.atLeast(14))
                    expected.push_back(line(S::advice,
                                            "\u2022 Local network must be allowed: Settings "
                                            "\u203a Privacy & Security \u203a Local Network "
                                            "\u203a Quillmere."));
                // The error comes after all the advice and right before Retry, which closes this
                // panel; no router line follows it.
                if (!error.empty())
                    expected.push_back(line(S::smallPrint, error));
                expected.push_back(PanelButton{"Retry", true, Action::retry});
                EXPECT_EQ(pcProblem({"Looking for the Quillmere computer\u2026", address, error,
                                     host.word, host.system}),
                          expected);
            }
}

// What an address given by hand came to is said under the title; what an attempt said while
// it ran is not.
TEST(ProblemPanels, PcShowsTheStatusOfAnAddressGivenByHand) {
    // Statuses differ only in their text, with no flag beside them, so pcProblem must tell them
    // apart by the words. The first two are results and are shown; the two progress messages and
    // the empty status are not.
    const struct {
        const char* status;
        bool shown;
    } cases[] = {
        {"Nothing answered at 127.0.0.9.", true},
        {"That doesn't look like an address. Type it like 192.168.1.20:8080.", true},
        {"Looking for the Quillmere computer\u2026", false},
        {"Trying 192.168.1.20\u2026", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Address and error are left empty so that nothing but the status can change what stands
        // at index 1.
        Panel panel = pcProblem({c.status, "", "", "device", System::linuxSystem()});
        EXPECT_EQ(std::get<PanelLine>(panel[0]),
                  line(S::pcTitle, "Can\u2019t reach the Quillmere PC"));
        // A shown status takes index 1 and pushes the summary down; otherwise the summary itself
        // is at index 1. Checking its style is enough here, as its wording is compared in the test
        // above.
        if (c.shown)
            EXPECT_EQ(std::get<PanelLine>(panel[1]), line(S::status, c.status));
        else
            EXPECT_EQ(std::get<PanelLine>(panel[1]).style, S::summary);
    }
}

// The same odd text goes in as status, address and error, and each must come out byte for byte:
// not trimmed, escaped, used as a format string or repaired.
TEST(ProblemPanels, AddressesAndErrorsAreShownAsTheyStand) {
    // Holds leading spaces, markup, a tab, a printf conversion, a character beyond ASCII and the
    // byte 0xFF, which never occurs in valid UTF-8.
    const std::string odd = "  <b>x</b>\t%s \u2019\xff";
    // iOS 14 with all three texts gives the longest panel, and the indexes below count on it:
    // title 0, status 1, summary 2, two lines of advice 3 and 4, address 5, local network 6, error
    // 7, Retry 8. A line added before any of these moves the numbers.
    Panel panel = pcProblem({odd, odd, odd, "iPhone", System::iOS(14, 0)});
    EXPECT_EQ(std::get<PanelLine>(panel[1]).text, odd);
    EXPECT_EQ(std::get<PanelLine>(panel[5]).text, "\u2022 Last time it was at " + odd + ".");
    EXPECT_EQ(std::get<PanelLine>(panel[7]).text, odd);
}

} // namespace
} // namespace qm::connect
