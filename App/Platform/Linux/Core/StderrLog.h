#pragma once
// The log on standard error: each line written whole, in one write, in call order.
#include <mutex>

#include "Log.h"

namespace qm {

class StderrLog : public Log {
public:
    void line(const std::string& line) override;

private:
    std::mutex mutex_;
};

} // namespace qm
