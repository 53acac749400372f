#pragma once
// The settings store as a key file: group [settings] of
// $XDG_CONFIG_HOME/quillmere/settings.ini ($HOME/.config when unset), or a given path.
#include <optional>
#include <string>

#include "KeyFileText.h"
#include "Settings.h"

namespace qm {

class Log;

class KeyFileSettings : public SettingsStore {
public:
    // Reads the file once. What it cannot read costs only that line, and is written back as
    // it was; a path that names no regular file, or that cannot be read, leaves the store
    // for this run only. Each of these says so in one line of `log`, which must outlive it.
    explicit KeyFileSettings(Log& log, std::optional<std::string> path = std::nullopt);

    std::optional<std::string> stringForKey(const std::string& key) const override;
    bool boolForKey(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;

    const std::string& path() const { return path_; }
    static std::string defaultPath();

private:
    // Stops every write for this run, and says why.
    void refuse(const std::string& why);
    // One line in the log, the first time only.
    void say(const std::string& why);
    void write();

    Log& log_;
    std::string path_;
    KeyFileText file_;
    // False once the file was found to be no regular file or could not be read: writing
    // would replace what it holds.
    bool writable_ = true;
    bool said_ = false;
};

} // namespace qm
