/*
 * Makes a uniquely named folder on construction, resolves the relative paths of its helpers
 * against it, and deletes the whole tree on destruction. Writing and removing go through
 * std::filesystem and streams, while reading uses file descriptors and turns any failure into an
 * empty result.
 */
#include "TempFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace qm::fakes {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "quillmere-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("cannot make a temporary folder");
    path_ = buffer.data();
}

TempFolder::~TempFolder() {
    // The overload taking an error code does not report failures by throwing, which from a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempFolder::addFile(const std::string& relative, const std::string& contents) const {
    fs::path full = fs::path(path_) / relative;
    fs::create_directories(full.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the contents can
    // be read once the path is returned.
    std::ofstream(full, std::ios::binary) << contents;
    return full.string();
}

std::string TempFolder::addFolder(const std::string& relative) const {
    fs::path full = fs::path(path_) / relative;
    fs::create_directories(full);
    return full.string();
}

void TempFolder::remove(const std::string& relative) const {
    // Takes a file or a whole folder; a path that does not exist is no error.
    fs::remove_all(fs::path(path_) / relative);
}

std::string TempFolder::read(const std::string& relative) const {
    return readPath((fs::path(path_) / relative).string());
}

// Read with the system's calls: a stream's buffer throws when a read fails after the open
// succeeded, as for /proc/PID/stat of a process that ends in between, or a folder.
std::string TempFolder::readPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes;
    char chunk[4096];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came, so it is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A failure midway discards the chunks already read, so callers do not get a truncated
            // file; zero is the normal end and keeps them.
            if (got < 0)
                bytes.clear();
            break;
        }
        bytes.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

} // namespace qm::fakes
