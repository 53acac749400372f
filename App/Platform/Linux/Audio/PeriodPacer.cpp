// Deadline arithmetic for the capture sink's render thread.
#include "PeriodPacer.h"

#include <cmath>

namespace qm {

PeriodPacer::PeriodPacer(double rate, uint32_t periodFrames, int64_t startNs)
    : rate_(rate), periodFrames_(periodFrames), anchorNs_(startNs) {}

int64_t PeriodPacer::at(uint64_t periods) const {
    long double frames = static_cast<long double>(periods) * periodFrames_;
    return anchorNs_ + static_cast<int64_t>(std::floor(frames * 1e9L / rate_));
}

bool PeriodPacer::advance(int64_t nowNs) {
    ++periods_;
    if (nowNs - deadline() <= at(maxLatePeriods) - anchorNs_)
        return false;
    anchorNs_ = nowNs;
    periods_ = 0;
    return true;
}

} // namespace qm
