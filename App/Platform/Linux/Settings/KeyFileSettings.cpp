// SettingsStore on a key file edited line by line (KeyFileText), so that one line the store
// cannot read never costs the others. Each change reads the file again and sets what this
// store has not yet written in what it finds there, so that what another process stored
// meanwhile is kept; it then rewrites the whole file atomically (a temporary file renamed
// over it), through symbolic links to their target, and only ever over a regular file.
// Leaves out watching the file: what another process writes is seen at the next write.
#include "KeyFileSettings.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Log.h"

namespace qm {
namespace {

constexpr const char* group = "settings";

// The name the last of a chain of symbolic links points to (existing or not), so that a
// write replaces the target instead of the link. Nothing for a loop.
std::optional<std::string> linkTarget(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return path;
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size())
            return std::nullopt;
        target.resize(static_cast<size_t>(length));
        if (target.empty() || target[0] != '/') {
            char* folder = g_path_get_dirname(path.c_str());
            target = std::string(folder) + "/" + target;
            g_free(folder);
        }
        path = target;
    }
    return std::nullopt;
}

std::optional<std::string> readWhole(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0)
            return text;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

// What is at a path: the text of a regular file, or why there is none.
struct Read {
    enum class Kind { text, missing, notRegular, unreadable } kind;
    std::string text;
    int error = 0;
};

// stat before open: opening a fifo would block, opening a device may act on it.
Read readRegularFile(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return {errno == ENOENT ? Read::Kind::missing : Read::Kind::unreadable, {}, errno};
    if (!S_ISREG(info.st_mode))
        return {Read::Kind::notRegular, {}};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat opened;
    std::optional<std::string> text;
    if (fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
        text = readWhole(fd);
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (!text)
        return {Read::Kind::unreadable, {}, error};
    return {Read::Kind::text, std::move(*text)};
}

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

KeyFileSettings::KeyFileSettings(Log& log, std::optional<std::string> path)
    : log_(log), path_(path ? *path : defaultPath()) {
    Read read = readRegularFile(path_);
    switch (read.kind) {
    case Read::Kind::missing:
        return;
    case Read::Kind::notRegular:
        refuse("is not a regular file");
        return;
    case Read::Kind::unreadable:
        refuse(std::string("cannot be read (") + std::strerror(read.error) + ")");
        return;
    case Read::Kind::text:
        break;
    }
    file_ = KeyFileText(read.text);
    if (int stray = file_.strayLines()) {
        log_.line("Quillmere: the settings file " + path_ + " has " + std::to_string(stray) +
                  (stray == 1 ? " line" : " lines") + " it cannot read; they are kept as they are");
    }
}

void KeyFileSettings::refuse(const std::string& why) {
    writable_ = false;
    say(why);
}

void KeyFileSettings::say(const std::string& why) {
    if (said_)
        return;
    said_ = true;
    log_.line("Quillmere: the settings file " + path_ + " " + why +
              "; settings are kept for this run only");
}

std::optional<std::string> KeyFileSettings::stringForKey(const std::string& key) const {
    return file_.value(group, key);
}

bool KeyFileSettings::boolForKey(const std::string& key) const {
    auto value = file_.value(group, key);
    if (!value)
        return false;
    std::string text = *value;
    while (!text.empty() && g_ascii_isspace(text.back()))
        text.pop_back();
    return text == "true" || text == "1";
}

void KeyFileSettings::setString(const std::string& key, const std::string& value) {
    unsaved_[key] = value;
    if (writable_) {
        // Two instances may share the file (without a session bus nothing makes them one):
        // what this store has not yet written is set in what the file holds now. A file gone
        // meanwhile is written again from what this store holds.
        auto target = linkTarget(path_);
        if (Read read = readRegularFile(target.value_or(path_)); read.kind == Read::Kind::text)
            file_ = KeyFileText(read.text);
    }
    for (const auto& [name, text] : unsaved_)
        file_.set(group, name, text);
    if (writable_ && write())
        unsaved_.clear();
}

bool KeyFileSettings::write() {
    auto target = linkTarget(path_);
    if (!target) {
        say("is a loop of symbolic links");
        return false;
    }
    struct stat info;
    bool exists = stat(target->c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        say("is not a regular file");
        return false;
    }
    if (exists && access(target->c_str(), W_OK) != 0) {
        say(std::string("cannot be written (") + std::strerror(errno) + ")");
        return false;
    }
    char* folder = g_path_get_dirname(target->c_str());
    bool made = g_mkdir_with_parents(folder, 0700) == 0;
    g_free(folder);
    GError* error = nullptr;
    std::string text = file_.text();
    // A new file gets 0666 less the umask, as any other; an existing one keeps its mode.
    int mode = exists ? static_cast<int>(info.st_mode & 07777) : 0666;
    if (!made ||
        !g_file_set_contents_full(target->c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, mode, &error)) {
        std::string why = error ? error->message : std::strerror(errno);
        g_clear_error(&error);
        say("cannot be written (" + why + ")");
        return false;
    }
    return true;
}

} // namespace qm
