#pragma once
// The settings store as a key file: group [settings] of
// $XDG_CONFIG_HOME/quillmere/settings.ini ($HOME/.config when unset), or a given path.
#include <memory>
#include <optional>
#include <string>

#include "Settings.h"

struct _GKeyFile;

namespace qm {

class KeyFileSettings : public SettingsStore {
public:
    // Reads the file once; a missing, unreadable or malformed file reads as empty.
    explicit KeyFileSettings(std::optional<std::string> path = std::nullopt);
    ~KeyFileSettings() override;

    std::optional<std::string> stringForKey(const std::string& key) const override;
    bool boolForKey(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;

    const std::string& path() const { return path_; }
    static std::string defaultPath();

private:
    std::string path_;
    _GKeyFile* file_;
};

} // namespace qm
