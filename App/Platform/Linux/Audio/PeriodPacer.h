#pragma once
// When each period of a paced output is due. Deadlines are computed from the frame count
// since the anchor, never by adding up period lengths, so they do not drift.
#include <cstdint>

namespace qm {

class PeriodPacer {
public:
    // Falling behind by more than this many periods restarts the timeline at the present
    // instead of rushing to catch up (a real device would have skipped them too).
    static constexpr uint32_t maxLatePeriods = 4;

    PeriodPacer(double rate, uint32_t periodFrames, int64_t startNs);

    // When the next period is due, in the clock's nanoseconds; INT64_MAX when it never is
    // (a rate so low, or so wrong, that the deadline lies beyond the clock's range).
    int64_t deadline() const { return at(periods_); }
    // The due period has been rendered and the clock now reads `nowNs`. True when the pacer
    // was so late that it restarted from `nowNs`.
    bool advance(int64_t nowNs);

private:
    int64_t at(uint64_t periods) const;

    double rate_;
    uint32_t periodFrames_;
    int64_t anchorNs_;
    uint64_t periods_ = 0;
};

} // namespace qm
