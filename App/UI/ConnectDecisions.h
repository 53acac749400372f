#pragma once
// What the connect screen decides, free of any toolkit: its fixed texts, the column width and
// the tiles' axis, what the status box holds, which tile is on, the found list's buttons and
// what a tap on one of them asks of the model.
#include <optional>
#include <string>
#include <vector>

#include "AppModel.h"
#include "Device.h"

namespace qm::connect {

namespace text {
inline constexpr const char* title = "Quillmere";
inline constexpr const char* directTitle = "Direct to the desk";
inline constexpr const char* directSub = "No computer needed";
inline constexpr const char* directSubOld = "Needs iOS 13 or newer";
inline constexpr const char* pcTitle = "Through the Quillmere computer";
inline constexpr const char* pcSub = "Hear the solo, recording, Link";
inline constexpr const char* demoTitle = "Demo";
inline constexpr const char* demoSub = "A pretend X32 to try Quillmere: no desk, no computer";
inline constexpr const char* foundHeading = "Quillmere computers on this network";
inline constexpr const char* foundSuffix = "  \u203a";
inline constexpr const char* byHand = "Or connect by hand";
inline constexpr const char* placeholder = "Address shown on the PC, e.g. 192.168.1.20:8080";
inline constexpr const char* connectButton = "Connect";
inline constexpr const char* scanButton = "Scan the QR code on the PC";
inline constexpr const char* scanHint = "On the PC: Settings \u203a Access & PINs \u203a "
                                        "\u201cOpen Quillmere on a phone or tablet\u201d.";
inline constexpr const char* demoAgain = "Open the demo again";
} // namespace text

// The direct tile's subtitle for the system at hand.
std::string directSubtitle(const System& system);

// Width of the content column for a view `viewWidth` wide: 56 less, at most 640, at least 200.
int columnWidth(int viewWidth);
// The tiles stand one above the other in a column narrower than 480.
bool tilesStacked(int columnWidth);

// What the status box holds.
enum class StatusContent { spinnerAndStatus, demoFailure, directProblem, pcProblem };
StatusContent statusContent(Phase::Kind phase, Mode mode);

// The pc section (found list, field, scan button) shows in pc mode only.
inline bool pcSectionShown(Mode mode) {
    return mode == Mode::pc;
}
// The tile of `tileMode` is on when it is the model's mode.
inline bool tileOn(Mode tileMode, Mode modelMode) {
    return tileMode == modelMode;
}

struct FoundButton {
    std::string title;
    int tag; // the computer's position in the list
};
struct FoundList {
    std::optional<std::string> heading; // none when nothing was found
    std::vector<FoundButton> buttons;
};
FoundList foundList(const std::vector<Found>& found);

// The address a tap on the found button `tag` hands to use(address:): the absolute text of
// the computer's first URL, or nothing when the entry has vanished or has no URL.
std::optional<std::string> foundAddress(const std::vector<Found>& found, int tag);

} // namespace qm::connect
