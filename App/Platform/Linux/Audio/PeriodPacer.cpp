// Deadline arithmetic for the capture sink's render thread.
#include "PeriodPacer.h"

#include <cmath>
#include <limits>

namespace qm {

PeriodPacer::PeriodPacer(double rate, uint32_t periodFrames, int64_t startNs)
    : rate_(rate), periodFrames_(periodFrames), anchorNs_(startNs) {}

int64_t PeriodPacer::at(uint64_t periods) const {
    constexpr int64_t never = std::numeric_limits<int64_t>::max();
    if (periods == 0)
        return anchorNs_;
    const long double frames = static_cast<long double>(periods) * periodFrames_;
    const long double offset = std::floor(frames * 1e9L / rate_);
    // Saturated: a deadline past the clock's range (a rate near zero) is never reached, and so
    // is one of a rate that is zero, negative or not a number, rather than always being due.
    if (!(offset >= 0 && offset < static_cast<long double>(never) - anchorNs_))
        return never;
    return anchorNs_ + static_cast<int64_t>(offset);
}

bool PeriodPacer::advance(int64_t nowNs) {
    ++periods_;
    const int64_t due = deadline();
    // Differences taken in long double: with a saturated deadline neither side may overflow.
    const long double late = static_cast<long double>(nowNs) - due;
    const long double slack = static_cast<long double>(at(maxLatePeriods)) - anchorNs_;
    if (late <= slack)
        return false;
    anchorNs_ = nowNs;
    periods_ = 0;
    return true;
}

} // namespace qm
