#pragma once
// CLOCK_MONOTONIC in nanoseconds: the clock that playout times are given in.
#include <cstdint>
#include <ctime>

namespace qm {

inline int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

} // namespace qm
