/*
 * Answers settings from two maps, giving no string or false for a missing key.
 */
#include "FakeSettings.h"

namespace qm::fakes {

std::optional<std::string> FakeSettings::stringForKey(const std::string& key) const {
    auto found = strings.find(key);
    if (found == strings.end())
        return std::nullopt;
    return found->second;
}

bool FakeSettings::boolForKey(const std::string& key) const {
    auto found = bools.find(key);
    return found != bools.end() && found->second;
}

void FakeSettings::setString(const std::string& key, const std::string& value) {
    // A string replaces a bool of the same key, so boolForKey then answers false.
    bools.erase(key);
    strings[key] = value;
    writes.emplace_back(key, value);
}

} // namespace qm::fakes
