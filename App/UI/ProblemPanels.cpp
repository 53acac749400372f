/*
 * Builds the panels shown when a connection fails, one for the direct way to the desk and one for
 * the way through the PC. Both functions only read the facts handed to them and return a list of
 * lines and buttons, in the order they were added. Buttons carry an Action value; nothing is
 * carried out here. The device's word is woven into the sentences, and the system decides which
 * advice fits.
 */
#include "ProblemPanels.h"

#include "AppModel.h"

namespace qm::connect {

// Major and minor only, without padding: 15 and 8 give "15.8".
std::string versionText(const SystemVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

// One of three cases fills the middle of the panel: a system that cannot run the engine, an engine
// that can run but has failed, or an engine that cannot run in this app. The title above and the
// network note below are common to all three.
Panel directProblem(const DirectFacts& facts) {
    const std::string& device = facts.word;
    const bool onLinux = facts.system.isLinux();
    Panel panel{PanelLine{LineStyle::directTitle, facts.status}};
    // Tested before the engine, so engineCanRun is not called on a system that could not run it
    // anyway. The way out offered here is another mode, so there is no Retry.
    if (!facts.system.runsEngine()) {
        panel.push_back(PanelLine{
            LineStyle::advice, "This " + device + " has iOS " + versionText(facts.system.version) +
                                   ". Quillmere can still mix from it through the church "
                                   "computer: choose Through the Quillmere computer above."});
        panel.push_back(PanelButton{"Use the Quillmere computer", true, Action::pickPC});
        panel.push_back(
            PanelButton{"Try the demo (no desk or computer needed)", false, Action::pickDemo});
    } else if (facts.engineCanRun && facts.engineCanRun()) {
        panel.push_back(
            PanelLine{LineStyle::advice,
                      onLinux ? "\u2022 Close Quillmere and open it again."
                              : "\u2022 Close Quillmere (swipe it away) and open it again."});
        panel.push_back(
            PanelLine{LineStyle::advice, "\u2022 Still not? Restart the " + device +
                                             ", or use Through the Quillmere computer."});
        // The last error appears only in this case; the other two leave it out even when it is
        // set.
        if (!facts.lastError.empty())
            panel.push_back(PanelLine{LineStyle::smallPrint, facts.lastError});
        panel.push_back(PanelButton{"Retry", true, Action::retry});
    } else {
        // Also reached when engineCanRun holds no function, since an empty one counts as an engine
        // that cannot run. This case adds advice but no button.
        panel.push_back(PanelLine{
            LineStyle::advice,
            onLinux ? "Get the newest Quillmere package from the Download page and install it: "
                      "it brings the engine. Until then, choose Through the Quillmere computer."
                    : "Get the newest Quillmere app from the Download page and put it on with "
                      "Sideloadly. Until then, choose Through the Quillmere computer."});
    }
    // Added after the cases, so it stands below their buttons.
    panel.push_back(PanelLine{LineStyle::smallPrint,
                              "The " + device +
                                  " and the desk must be on the same router or Wi-Fi: the desk "
                                  "plugged into the sound team\u2019s router with a network cable, "
                                  "the " +
                                  device + " on that router\u2019s Wi-Fi."});
    return panel;
}

Panel pcProblem(const PcFacts& facts) {
    const std::string& device = facts.word;
    // The title is fixed here, whereas directProblem uses the status as its title; that is why the
    // status may get a line of its own below.
    Panel panel{PanelLine{LineStyle::pcTitle, "Can\u2019t reach the Quillmere PC"}};
    // What became of an address given by hand (one that did not answer, text that is no
    // address); what an attempt said while it ran is not repeated, the panel says more.
    if (!facts.status.empty() && !AppModel::isProgressStatus(facts.status))
        panel.push_back(PanelLine{LineStyle::status, facts.status});
    panel.insert(
        panel.end(),
        {
            PanelLine{LineStyle::summary, "The desk is fine: this " + device +
                                              " can\u2019t find the computer running Quillmere."},
            PanelLine{LineStyle::advice,
                      "\u2022 Is the PC switched on and awake, with Quillmere open?"},
            PanelLine{LineStyle::advice,
                      "\u2022 Is this " + device +
                          " on the same Wi-Fi as the PC (the sound team\u2019s, not "
                          "the guest Wi-Fi)?"},
        });
    if (!facts.lastAddress.empty())
        panel.push_back(
            PanelLine{LineStyle::advice, "\u2022 Last time it was at " + facts.lastAddress + "."});
    // At most one of these two hints is added, with Linux tested first. A system that is neither
    // Linux nor one that asks for local network access gets none.
    if (facts.system.isLinux())
        panel.push_back(PanelLine{LineStyle::advice,
                                  "\u2022 If this " + device +
                                      " has a firewall, it must let the local network through: "
                                      "UDP port 5353 to find the PC, and the PC\u2019s port (8080 "
                                      "unless the PC shows another)."});
    else if (facts.system.asksForLocalNetwork())
        panel.push_back(PanelLine{LineStyle::advice,
                                  "\u2022 Local network must be allowed: Settings \u203a Privacy & "
                                  "Security \u203a Local Network \u203a Quillmere."});
    if (!facts.lastError.empty())
        panel.push_back(PanelLine{LineStyle::smallPrint, facts.lastError});
    // Added without a condition, so this panel ends with a Retry whatever the facts hold.
    panel.push_back(PanelButton{"Retry", true, Action::retry});
    return panel;
}

} // namespace qm::connect
