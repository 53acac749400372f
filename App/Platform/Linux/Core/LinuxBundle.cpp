// Bundle on the app folder. A resource is any file or folder at
// <resources>/<directory>/<name>.<type>; Info.json is read once for the resource folder and on
// each call for the version, so a version written after start is seen. Leaves out localised
// resources.
#include "LinuxBundle.h"

#include <glib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// Finds an app's resources, libraries and version from one folder, given or taken from the running
// executable. The folder is settled first, and the resource folder is then worked out from the
// Info.json inside it. A missing file, broken JSON or a value that is no string counts as not set,
// so callers get a default or nothing, not an exception.
std::optional<nlohmann::json> readInfo(const std::string& folder) {
    char* data = nullptr;
    gsize length = 0;
    std::string info = folder + "/Info.json";
    if (!g_file_get_contents(info.c_str(), &data, &length, nullptr))
        return std::nullopt;
    // The false turns exceptions off: bad JSON gives a discarded value, which fails the
    // is_object() test.
    auto json = nlohmann::json::parse(data, data + length, nullptr, false);
    g_free(data);
    if (!json.is_object())
        return std::nullopt;
    return json;
}

std::optional<std::string> stringValue(const std::optional<nlohmann::json>& info, const char* key) {
    if (!info)
        return std::nullopt;
    auto value = info->find(key);
    if (value == info->end() || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::string resourceFolder(const std::string& folder) {
    auto named = stringValue(readInfo(folder), "QMResourceFolder");
    if (!named || named->empty())
        return folder;
    // An absolute name replaces the folder, a relative one is added: "/opt/app" with
    // "../share/app/" becomes "/opt/share/app" once the slash is cut. This works on the text alone
    // and follows no symlinks.
    std::filesystem::path path = std::filesystem::path(folder) / *named;
    std::string normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// The folder of /proc/self/exe.
std::string executableFolder() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::current_path(error).string();
    return exe.parent_path().string();
}

} // namespace

LinuxBundle::LinuxBundle(std::optional<std::string> appFolder)
    : folder_(appFolder ? *appFolder : executableFolder()) {
    // A lone "/" is kept, as cutting it would leave an empty path.
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
    resources_ = resourceFolder(folder_);
}

std::optional<std::string> LinuxBundle::privateFrameworksPath() const {
    return folder_ + "/Frameworks";
}

std::optional<std::string> LinuxBundle::pathForResource(const std::string& name,
                                                        const std::string& type,
                                                        const std::string& directory) const {
    std::string path = resources_ + "/";
    if (!directory.empty())
        path += directory + "/";
    path += name;
    // An empty type adds no dot, so folders and names without an extension can be found.
    if (!type.empty())
        path += "." + type;
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        return std::nullopt;
    return path;
}

std::optional<std::string> LinuxBundle::shortVersion() const {
    return stringValue(readInfo(folder_), "CFBundleShortVersionString");
}

} // namespace qm
