/*
 * Keeps log lines in order under one mutex; readers get a copy that later writes leave alone.
 */
#include "CapturedLog.h"

namespace qm::fakes {

void CapturedLog::line(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void CapturedLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace qm::fakes
