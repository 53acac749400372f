// Both problem panels in every variant, for the pad and the other idiom and for systems 12,
// 13 and 14: the lines, their styles, the buttons and their order, texts exact.
#include "ProblemPanels.h"

#include <gtest/gtest.h>

namespace qm::connect {
namespace {

using S = LineStyle;

PanelLine line(S style, std::string text) {
    return {style, std::move(text)};
}

std::string sameRouter(const std::string& device) {
    return "The " + device +
           " and the desk must be on the same router or Wi-Fi: the desk plugged into the sound "
           "team\u2019s router with a network cable, the " +
           device + " on that router\u2019s Wi-Fi.";
}

struct Words {
    Idiom idiom;
    const char* device;
};
const Words words[] = {{Idiom::pad, "iPad"}, {Idiom::other, "iPhone"}};

TEST(ProblemPanels, DirectOnAnOldSystemOffersPcAndDemoAndNeverAsksTheEngine) {
    for (const auto& w : words) {
        SCOPED_TRACE(w.device);
        bool asked = false;
        Panel panel = directProblem(
            {"Direct needs iOS 13", "ignored", w.idiom, {12, 4}, [&] { return asked = true; }});
        Panel expected{
            line(S::directTitle, "Direct needs iOS 13"),
            line(S::advice, std::string("This ") + w.device +
                                " has iOS 12.4. Quillmere can still mix from it through the church "
                                "computer: choose Through the Quillmere computer above."),
            PanelButton{"Use the Quillmere computer", true, Action::pickPC},
            PanelButton{"Try the demo (no desk or computer needed)", false, Action::pickDemo},
            line(S::smallPrint, sameRouter(w.device)),
        };
        EXPECT_EQ(panel, expected);
        EXPECT_FALSE(asked);
    }
}

TEST(ProblemPanels, DirectWithAWorkingEngine) {
    for (const auto& w : words)
        for (SystemVersion version : {SystemVersion{13, 0}, SystemVersion{14, 2}}) {
            for (std::string lastError : {"", "The engine stopped (3)."}) {
                SCOPED_TRACE(std::string(w.device) + " " + versionText(version) + " " + lastError);
                Panel panel = directProblem({"Quillmere couldn\u2019t start on this iPad.",
                                             lastError, w.idiom, version, [] { return true; }});
                Panel expected{
                    line(S::directTitle, "Quillmere couldn\u2019t start on this iPad."),
                    line(S::advice, "\u2022 Close Quillmere (swipe it away) and open it again."),
                    line(S::advice, std::string("\u2022 Still not? Restart the ") + w.device +
                                        ", or use Through the Quillmere computer."),
                };
                if (!lastError.empty())
                    expected.push_back(line(S::smallPrint, lastError));
                expected.push_back(PanelButton{"Retry", true, Action::retry});
                expected.push_back(line(S::smallPrint, sameRouter(w.device)));
                EXPECT_EQ(panel, expected);
            }
        }
}

TEST(ProblemPanels, DirectWithoutAnEngineHasNoButton) {
    for (const auto& w : words) {
        SCOPED_TRACE(w.device);
        Panel expected{
            line(S::directTitle,
                 "This copy of the app can only work through the Quillmere computer."),
            line(S::advice,
                 "Get the newest Quillmere app from the Download page and put it on with "
                 "Sideloadly. Until then, choose Through the Quillmere computer."),
            line(S::smallPrint, sameRouter(w.device)),
        };
        EXPECT_EQ(directProblem({"This copy of the app can only work through the Quillmere "
                                 "computer.",
                                 "some error",
                                 w.idiom,
                                 {13, 0},
                                 [] { return false; }}),
                  expected);
        EXPECT_EQ(directProblem({"This copy of the app can only work through the Quillmere "
                                 "computer.",
                                 "some error",
                                 w.idiom,
                                 {14, 0},
                                 nullptr}),
                  expected)
            << "no way to ask counts as no engine";
    }
}

TEST(ProblemPanels, PcForEverySystemWithAndWithoutAddressAndError) {
    for (const auto& w : words)
        for (int major : {12, 13, 14})
            for (std::string address : {"", "192.168.1.20:8080"})
                for (std::string error : {"", "Could not connect: Connection refused"}) {
                    SCOPED_TRACE(std::string(w.device) + " " + std::to_string(major) + " [" +
                                 address + "] [" + error + "]");
                    Panel expected{
                        line(S::pcTitle, "Can\u2019t reach the Quillmere PC"),
                        line(S::summary, std::string("The desk is fine: this ") + w.device +
                                             " can\u2019t find the computer running Quillmere."),
                        line(S::advice,
                             "\u2022 Is the PC switched on and awake, with Quillmere open?"),
                        line(S::advice, std::string("\u2022 Is this ") + w.device +
                                            " on the same Wi-Fi as the PC (the sound team\u2019s, "
                                            "not the guest Wi-Fi)?"),
                    };
                    if (!address.empty())
                        expected.push_back(
                            line(S::advice, "\u2022 Last time it was at " + address + "."));
                    if (major >= 14)
                        expected.push_back(line(S::advice,
                                                "\u2022 Local network must be allowed: Settings "
                                                "\u203a Privacy & Security \u203a Local Network "
                                                "\u203a Quillmere."));
                    if (!error.empty())
                        expected.push_back(line(S::smallPrint, error));
                    expected.push_back(PanelButton{"Retry", true, Action::retry});
                    EXPECT_EQ(pcProblem({address, error, w.idiom, {major, 0}}), expected);
                }
}

TEST(ProblemPanels, AddressesAndErrorsAreShownAsTheyStand) {
    const std::string odd = "  <b>x</b>\t%s \u2019\xff";
    Panel panel = pcProblem({odd, odd, Idiom::other, {14, 0}});
    EXPECT_EQ(std::get<PanelLine>(panel[4]).text, "\u2022 Last time it was at " + odd + ".");
    EXPECT_EQ(std::get<PanelLine>(panel[6]).text, odd);
}

} // namespace
} // namespace qm::connect
