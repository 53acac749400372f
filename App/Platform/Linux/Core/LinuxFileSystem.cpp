// FileSystem on GLib and POSIX: documents from the XDG user dirs ($HOME/Documents when
// none is set), a private temporary folder per user. Leaves out watching and removing.
#include "LinuxFileSystem.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {
namespace {

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The shared temporary folder is only used when it is ours alone: another user could
// have made it first, or left a link there.
bool privateFolder(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 077) == 0;
}

} // namespace

std::string LinuxFileSystem::privateTemporaryFolder(const std::string& tmp) {
    std::string base = withoutTrailingSlash(tmp);
    std::string path = base + "/quillmere-" + std::to_string(getuid());
    g_mkdir(path.c_str(), 0700);
    if (privateFolder(path))
        return path + "/";
    std::string pattern = path + "-XXXXXX";
    if (g_mkdtemp_full(pattern.data(), 0700))
        return pattern + "/";
    return base + "/";
}

bool LinuxFileSystem::fileExists(const std::string& path) const {
    return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

bool LinuxFileSystem::createDirectory(const std::string& path) {
    return g_mkdir_with_parents(path.c_str(), 0755) == 0;
}

std::string LinuxFileSystem::documentsDirectory() const {
    if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS))
        return withoutTrailingSlash(documents);
    const char* home = std::getenv("HOME");
    return withoutTrailingSlash(home && *home ? home : g_get_home_dir()) + "/Documents";
}

std::string LinuxFileSystem::temporaryDirectory() const {
    std::call_once(tempOnce_, [this] { temp_ = privateTemporaryFolder(g_get_tmp_dir()); });
    return temp_;
}

void LinuxFileSystem::setEnvironment(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
}

} // namespace qm
