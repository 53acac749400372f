#pragma once
// The program's log: one line per message.
#include <string>

namespace qm {

class Log {
public:
    virtual ~Log() = default;
    // Thread-safe; `line` carries no line break.
    virtual void line(const std::string& line) = 0;
};

} // namespace qm
