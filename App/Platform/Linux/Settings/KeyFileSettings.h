#pragma once
// Implements Settings.h, on KeyFileText.h.
// The settings store as a key file: group [settings] of
// $XDG_CONFIG_HOME/quillmere/settings.ini ($HOME/.config when unset), or a given path.
#include <map>
#include <optional>
#include <string>

#include "KeyFileText.h"
#include "Settings.h"

namespace qm {

class Log;

class KeyFileSettings : public SettingsStore {
public:
    // Reads the file, and again before each write, which sets what this store changed over
    // what the file holds then (another process's keys stay). What it cannot read costs only
    // that line, and is written back as it was; a path that names no regular file, or that
    // cannot be read, leaves the store for this run only. Each of these says so in one line
    // of `log`, which must outlive it.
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
    // True once the file holds what file_ does.
    bool write();

    Log& log_;
    std::string path_;
    KeyFileText file_;
    // What this store set and has not yet written: set again over the file's text as it is
    // read before each write.
    std::map<std::string, std::string> unsaved_;
    // False once the file was found to be no regular file or could not be read: writing
    // would replace what it holds.
    bool writable_ = true;
    bool said_ = false;
};

} // namespace qm
