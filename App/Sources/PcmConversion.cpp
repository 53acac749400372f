#include "PcmConversion.h"

#include <limits>

namespace qm::pcm {
namespace {

int32_t sample16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

int32_t sample24(const uint8_t* p) {
    uint32_t raw = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
    return static_cast<int32_t>(raw << 8) >> 8;
}

} // namespace

size_t bytesPerSample(int64_t bits) {
    return bits == 24 ? 3 : 2;
}

size_t frameCount(size_t bytes, int64_t bits) {
    return bytes / (2 * bytesPerSample(bits));
}

void convert(const uint8_t* bytes, size_t frames, int64_t bits, float* left, float* right) {
    if (bits == 24) {
        constexpr float scale = 1.0f / 8388608.0f;
        for (size_t i = 0; i < frames; ++i, bytes += 6) {
            left[i] = static_cast<float>(sample24(bytes)) * scale;
            right[i] = static_cast<float>(sample24(bytes + 3)) * scale;
        }
        return;
    }
    constexpr float scale = 1.0f / 32768.0f;
    for (size_t i = 0; i < frames; ++i, bytes += 4) {
        left[i] = static_cast<float>(sample16(bytes)) * scale;
        right[i] = static_cast<float>(sample16(bytes + 2)) * scale;
    }
}

int64_t milliseconds(int64_t frames, double rate) {
    const double perSecond = rate > 0 ? rate : fallbackRate;
    // Multiplying first keeps a whole number of milliseconds exact.
    const double ms = static_cast<double>(frames) * 1000.0 / perSecond;
    // A rate too small to divide by sensibly saturates instead of overflowing the cast.
    constexpr double limit = 9.2e18;
    if (ms >= limit)
        return std::numeric_limits<int64_t>::max();
    if (ms <= -limit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

} // namespace qm::pcm
