#pragma once
// The log as a list of lines, written from any thread.
#include <mutex>
#include <string>
#include <vector>

#include "Log.h"

namespace qm::fakes {

class CapturedLog : public Log {
public:
    void line(const std::string& line) override;
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace qm::fakes
