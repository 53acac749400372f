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
    float* out = nullptr; // interleaved stereo, `frames` long, zeroed by the caller
    uint32_t frames = 0;
    double rate = 0;
    int64_t playNs = 0;                    // when out[0] plays
    SpscRing<Playout>* playouts = nullptr; // optional; full means the record is lost
};

} // namespace qm
