// Log on file descriptor 2, bypassing stdio buffers so lines from threads never mix.
// Leaves out timestamps and the process name: the line is exactly the given text.
#include "StderrLog.h"

#include <unistd.h>

#include <cerrno>

namespace qm {

void StderrLog::line(const std::string& line) {
    std::string out = line + "\n";
    std::lock_guard lock(mutex_);
    const char* at = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        at += written;
        left -= static_cast<size_t>(written);
    }
}

} // namespace qm
