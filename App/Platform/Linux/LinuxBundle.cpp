// Bundle on the app folder. A resource is any file or folder at
// <folder>/<directory>/<name>.<type>; Info.json is read on each call, so a version
// written after start is seen. Leaves out localised resources.
#include "LinuxBundle.h"

#include <glib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace qm {

// Both calls take the error code, so a failure throws nothing: if the link cannot be read, the
// current directory stands in.
std::string LinuxBundle::executableFolder() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::current_path(error).string();
    return exe.parent_path().string();
}

LinuxBundle::LinuxBundle(std::optional<std::string> appFolder)
    : folder_(appFolder ? *appFolder : executableFolder()) {
    // "/opt/app//" becomes "/opt/app", so the joins below add the only slash between parts; "/"
    // alone stays.
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
}

// Joined without looking at the disk, so a value comes back even when the folder does not exist.
std::optional<std::string> LinuxBundle::privateFrameworksPath() const {
    return folder_ + "/Frameworks";
}

std::optional<std::string> LinuxBundle::pathForResource(const std::string& name,
                                                        const std::string& type,
                                                        const std::string& directory) const {
    // "index", "html" and "web" give <folder>/web/index.html; an empty directory or type drops its
    // separator too.
    std::string path = folder_ + "/";
    if (!directory.empty())
        path += directory + "/";
    path += name;
    if (!type.empty())
        path += "." + type;
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        return std::nullopt;
    return path;
}

std::optional<std::string> LinuxBundle::shortVersion() const {
    char* data = nullptr;
    gsize length = 0;
    std::string info = folder_ + "/Info.json";
    if (!g_file_get_contents(info.c_str(), &data, &length, nullptr))
        return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which is_object() turns away.
    // The result holds its own copy, so the buffer can go at once.
    auto json = nlohmann::json::parse(data, data + length, nullptr, false);
    g_free(data);
    if (!json.is_object())
        return std::nullopt;
    auto version = json.find("CFBundleShortVersionString");
    // A number such as 1.2 counts as no version, since get<std::string>() would throw on it.
    if (version == json.end() || !version->is_string())
        return std::nullopt;
    return version->get<std::string>();
}

} // namespace qm
