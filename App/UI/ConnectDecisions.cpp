/*
 * Maps plain model values to what the connect screen shows, keeping no state. The found list and
 * the address lookup share one numbering, the position in the vector.
 */
#include "ConnectDecisions.h"

#include <algorithm>

namespace qm::connect {

std::string directSubtitle(const System& system) {
    return system.runsEngine() ? text::directSub : text::directSubOld;
}

// A view of 400 gives 344 and one of 1000 gives 640; one of 240 would give 184 and is raised to
// 200.
int columnWidth(int viewWidth) {
    return std::max(200, std::min(640, viewWidth - 56));
}

bool tilesStacked(int column) {
    return column < 480;
}

// The phase goes first: while finding, the mode does not matter, and every other phase counts as
// that mode's failure.
StatusContent statusContent(Phase::Kind phase, Mode mode) {
    if (phase == Phase::Kind::finding)
        return StatusContent::spinnerAndStatus;
    switch (mode) {
    case Mode::demo:
        return StatusContent::demoFailure;
    case Mode::direct:
        return StatusContent::directProblem;
    case Mode::pc:
        break;
    }
    return StatusContent::pcProblem;
}

FoundList foundList(const std::vector<Found>& found) {
    FoundList list;
    if (found.empty())
        return list;
    list.heading = text::foundHeading;
    for (size_t i = 0; i < found.size(); ++i)
        list.buttons.push_back({found[i].name + text::foundSuffix, static_cast<int>(i)});
    return list;
}

// With three computers found, tags 0 to 2 are looked up and 3 gives nothing.
std::optional<std::string> foundAddress(const std::vector<Found>& found, int tag) {
    if (tag < 0 || static_cast<size_t>(tag) >= found.size())
        return std::nullopt;
    const Found& entry = found[static_cast<size_t>(tag)];
    if (entry.urls.empty())
        return std::nullopt;
    return entry.urls.front().absoluteString();
}

} // namespace qm::connect
