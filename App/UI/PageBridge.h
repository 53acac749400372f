#pragma once
// The page bridge's rules, without a toolkit: which script messages are commands and which
// are dropped, the gain a "volume" command sets, the stream URL of a "start", and the script
// that hands one audio event to the page.
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "AppModel.h"
#include "BridgeBody.h"
#include "Url.h"

namespace qm::bridge {

struct Ignored {};
struct SetMode {
    Mode mode;
};
struct Start {
    std::string path;
};
struct Stop {};
struct SetVolume {
    float value;
};
struct Send {
    std::string text;
};
using Command = std::variant<Ignored, SetMode, Start, Stop, SetVolume, Send>;

// One script message: its handler's name and its body as JSON (strings, numbers and Booleans
// as such; a body that is not a dictionary is anything but a JSON object).
Command parse(const std::string& handler, const nlohmann::json& body);

// "value" made a gain: a number limited to 0..1 (not-a-number gives 1), a Boolean 0 or 1, 1
// for anything else.
float volumeFrom(const nlohmann::json* value);

// "path" resolved against the page's current URL, with the scheme made "wss" where the result
// is https or wss and "ws" for every other; nothing when there is no page URL or no valid
// result.
std::optional<Url> streamUrl(const std::optional<Url>& page, const std::string& path);

// "window.__qmAudio && window.__qmAudio(<event as JSON>)"; nothing when the event cannot be
// written as JSON (text that is not UTF-8, a number that is not finite).
std::optional<std::string> eventScript(const nlohmann::json& event);

} // namespace qm::bridge
