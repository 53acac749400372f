/*
 * Sorts a script message into a typed command, and turns an audio event into script text for the
 * page. parse checks the body's shape and picks a helper by handler name; the helper reads what
 * its command needs and mostly answers Ignored when a member is missing or of the wrong type. No
 * state is kept between calls.
 */
#include "PageBridge.h"

#include <cmath>

namespace qm::bridge {
namespace {

// The pointer reaches into body, so it is good only while body lives unchanged. A member that
// holds JSON null still gives a pointer; only a missing key gives nullptr.
const nlohmann::json* member(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const nlohmann::json& body, const char* key) {
    const nlohmann::json* value = member(body, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

Command appCommand(const std::string& cmd, const nlohmann::json& body) {
    if (cmd != "mode")
        return Ignored{};
    auto raw = stringMember(body, "mode");
    if (!raw)
        return Ignored{};
    auto mode = modeFromRawValue(*raw);
    if (!mode)
        return Ignored{};
    return SetMode{*mode};
}

Command audioCommand(const std::string& cmd, const nlohmann::json& body) {
    if (cmd == "start") {
        auto path = stringMember(body, "path");
        if (!path)
            return Ignored{};
        return Start{*path};
    }
    if (cmd == "stop")
        return Stop{};
    // Unlike "start" and "send", a "volume" without a usable value is still a command: a missing
    // member arrives as nullptr and sets the gain to 1.
    if (cmd == "volume")
        return SetVolume{volumeFrom(member(body, "value"))};
    if (cmd == "send") {
        auto text = stringMember(body, "text");
        if (!text)
            return Ignored{};
        return Send{*text};
    }
    return Ignored{};
}

// dump() writes a number that is not finite as null and does not throw, so eventScript has to
// search nested arrays and objects for one beforehand.
bool finiteThroughout(const nlohmann::json& value) {
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (!finiteThroughout(item))
                return false;
    }
    return true;
}

} // namespace

Command parse(const std::string& handler, const nlohmann::json& body) {
    if (!body.is_object())
        return Ignored{};
    auto cmd = stringMember(body, "cmd");
    if (!cmd)
        return Ignored{};
    // Any handler name other than appHandler is read as audio.
    if (handler == appHandler)
        return appCommand(*cmd, body);
    return audioCommand(*cmd, body);
}

float volumeFrom(const nlohmann::json* value) {
    // Stands when there is no value or one of another type. A value of 1.7 ends as 1, and -0.2 as
    // 0.
    float v = 1.0f;
    // The page's Booleans are numbers to the app, as on the iOS app's platform: 0 and 1.
    if (value && value->is_boolean())
        v = value->get<bool>() ? 1.0f : 0.0f;
    else if (value && value->is_number())
        v = static_cast<float>(value->get<double>());
    // Two steps, in this order: not-a-number and everything above 1 become 1, then what is
    // below 0 becomes 0.
    v = std::isnan(v) ? 1.0f : std::min(v, 1.0f);
    return v < 0.0f ? 0.0f : v;
}

std::optional<Url> streamUrl(const std::optional<Url>& page, const std::string& path) {
    if (!page)
        return std::nullopt;
    auto resolved = page->resolve(path);
    if (!resolved)
        return std::nullopt;
    auto parts = UrlComponents::parse(resolved->absoluteString());
    if (!parts)
        return std::nullopt;
    // A secure scheme stays secure: an absolute wss:// path is not made plain.
    parts->scheme = parts->scheme == "https" || parts->scheme == "wss" ? "wss" : "ws";
    return parts->url();
}

std::optional<std::string> eventScript(const nlohmann::json& event) {
    if (!event.is_object() || !finiteThroughout(event))
        return std::nullopt;
    std::string json;
    try {
        json = event.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // The && makes the script do nothing in a page that has not defined __qmAudio.
    return "window.__qmAudio && window.__qmAudio(" + json + ")";
}

} // namespace qm::bridge
