// SettingsStore on GKeyFile. Each change rewrites the whole file atomically (a temporary
// file renamed over it), so a crash never leaves half a file. Leaves out watching the file
// for changes made by another process: what was read at start holds until it is set.
#include "KeyFileSettings.h"

#include <glib.h>

#include <cstdlib>

namespace qm {
namespace {

constexpr const char* group = "settings";

} // namespace

std::string KeyFileSettings::defaultPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && g_path_is_absolute(config)) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home && *home ? home : g_get_home_dir()) + "/.config";
    }
    return base + "/quillmere/settings.ini";
}

KeyFileSettings::KeyFileSettings(std::optional<std::string> path)
    : path_(path ? *path : defaultPath()), file_(g_key_file_new()) {
    if (!g_key_file_load_from_file(file_, path_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
        g_key_file_free(file_);
        file_ = g_key_file_new();
    }
}

KeyFileSettings::~KeyFileSettings() {
    g_key_file_free(file_);
}

std::optional<std::string> KeyFileSettings::stringForKey(const std::string& key) const {
    char* value = g_key_file_get_string(file_, group, key.c_str(), nullptr);
    if (!value)
        return std::nullopt;
    std::string text = value;
    g_free(value);
    return text;
}

bool KeyFileSettings::boolForKey(const std::string& key) const {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file_, group, key.c_str(), &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return value;
}

void KeyFileSettings::setString(const std::string& key, const std::string& value) {
    g_key_file_set_string(file_, group, key.c_str(), value.c_str());
    gsize length = 0;
    char* data = g_key_file_to_data(file_, &length, nullptr);
    char* folder = g_path_get_dirname(path_.c_str());
    // A store that cannot be written keeps the value for this run only.
    if (g_mkdir_with_parents(folder, 0700) == 0)
        g_file_set_contents(path_.c_str(), data, static_cast<gssize>(length), nullptr);
    g_free(folder);
    g_free(data);
}

} // namespace qm
