#pragma once
// The user settings store: a few named values that outlive the process.
#include <optional>
#include <string>

namespace qm {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    // The text under `key`, or nothing when it is absent (or stored as another type).
    virtual std::optional<std::string> stringForKey(const std::string& key) const = 0;
    // False when absent or not a Boolean.
    virtual bool boolForKey(const std::string& key) const = 0;
    // Stores the text and writes the store out.
    virtual void setString(const std::string& key, const std::string& value) = 0;
};

} // namespace qm
