#pragma once
// The explanations shown after a failure in direct and pc mode, as toolkit-free lists of
// lines and buttons in the order they appear; the connect screen turns them into widgets.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "Device.h"

namespace qm::connect {

// The connect screen's actions that the panels' buttons send.
enum class Action { pickPC, pickDemo, retry };

enum class LineStyle { directTitle, pcTitle, status, advice, summary, smallPrint };

struct PanelLine {
    LineStyle style;
    std::string text;
    bool operator==(const PanelLine&) const = default;
};
struct PanelButton {
    std::string title;
    bool filled;
    Action action;
    bool operator==(const PanelButton&) const = default;
};
using PanelItem = std::variant<PanelLine, PanelButton>;
using Panel = std::vector<PanelItem>;

// The system version as the device reports it, e.g. "12.4".
std::string versionText(const SystemVersion& version);

struct DirectFacts {
    std::string status;
    std::string lastError;
    // The device word and the system, as the device answers them.
    std::string word;
    System system;
    // inThisBuild, then loaded: asked only where the system runs the engine, so that no load
    // is attempted where the panel does not need the answer.
    std::function<bool()> engineCanRun;
};
Panel directProblem(const DirectFacts& facts);

struct PcFacts {
    std::string status;
    std::string lastAddress;
    std::string lastError;
    std::string word;
    System system;
};
Panel pcProblem(const PcFacts& facts);

} // namespace qm::connect
