#pragma once
// What one render period hands to the mixer and its player nodes.
#include <cstdint>

#include "SpscRing.h"

namespace qm {

// A buffer whose first frame went out: when, and what it began with.
struct Playout {
    int64_t playNs = 0; // CLOCK_MONOTONIC
    uint32_t frames = 0;
    float firstLeft = 0;
};

struct RenderPass {
    float* out = nullptr; // interleaved stereo, `frames` long
    uint32_t frames = 0;
    // The frames from out[0] that hold a sum so far: each node adds to these and writes the
    // ones after them, which saves zeroing the period and reading zeros back.
    uint32_t mixed = 0;
    double rate = 0;
    int64_t playNs = 0;                    // when out[0] plays
    SpscRing<Playout>* playouts = nullptr; // optional; full means the record is lost
};

} // namespace qm
