#pragma once
// The settings store as plain maps; every write is also recorded in order.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Settings.h"

namespace qm::fakes {

class FakeSettings : public SettingsStore {
public:
    std::optional<std::string> stringForKey(const std::string& key) const override;
    bool boolForKey(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;

    std::map<std::string, std::string> strings;
    std::map<std::string, bool> bools;
    std::vector<std::pair<std::string, std::string>> writes;
};

} // namespace qm::fakes
