#include "PcmConversion.h"

#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::pcm {
namespace {

constexpr float scale16 = 1.0f / 32768.0f;
constexpr float scale24 = 1.0f / 8388608.0f;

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

void convertPlain(const uint8_t* bytes, size_t frames, int64_t bits, float* left, float* right) {
    if (bits == 24) {
        for (size_t i = 0; i < frames; ++i, bytes += 6) {
            left[i] = static_cast<float>(sample24(bytes)) * scale24;
            right[i] = static_cast<float>(sample24(bytes + 3)) * scale24;
        }
        return;
    }
    for (size_t i = 0; i < frames; ++i, bytes += 4) {
        left[i] = static_cast<float>(sample16(bytes)) * scale16;
        right[i] = static_cast<float>(sample16(bytes + 2)) * scale16;
    }
}

#if defined(__x86_64__)
namespace {

// Eight 16-bit frames per step: each frame is one 32-bit word, left in its low half.
__attribute__((target("avx2"))) size_t convert16Avx2(const uint8_t* bytes, size_t frames,
                                                     float* left, float* right) {
    const __m256 scale = _mm256_set1_ps(scale16);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 4 * i));
        __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(words, 16), 16);
        __m256i r = _mm256_srai_epi32(words, 16);
        _mm256_storeu_ps(left + i, _mm256_mul_ps(_mm256_cvtepi32_ps(l), scale));
        _mm256_storeu_ps(right + i, _mm256_mul_ps(_mm256_cvtepi32_ps(r), scale));
    }
    return i;
}

// Four 24-bit frames per step: two frames per 128-bit lane, each sample moved to the top three
// bytes of a 32-bit word (left ones first) and shifted down with its sign.
__attribute__((target("avx2"))) size_t convert24Avx2(const uint8_t* bytes, size_t frames,
                                                     float* left, float* right) {
    const __m256i spread = _mm256_setr_epi8(
        -1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, //
        -1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11);
    const __m256i gather = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256 scale = _mm256_set1_ps(scale24);
    size_t i = 0;
    // Each step reads 28 bytes of the 24 it converts: the last frames are left to the tail.
    for (; i + 5 <= frames; i += 4) {
        const uint8_t* at = bytes + 6 * i;
        __m256i raw = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)), 1);
        __m256i words = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(raw, spread), gather);
        __m256 samples = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srai_epi32(words, 8)), scale);
        _mm_storeu_ps(left + i, _mm256_castps256_ps128(samples));
        _mm_storeu_ps(right + i, _mm256_extractf128_ps(samples, 1));
    }
    return i;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

} // namespace
#endif

void convert(const uint8_t* bytes, size_t frames, int64_t bits, float* left, float* right) {
    size_t done = 0;
#if defined(__x86_64__)
    if (hasAvx2())
        done = bits == 24 ? convert24Avx2(bytes, frames, left, right)
                          : convert16Avx2(bytes, frames, left, right);
#endif
    convertPlain(bytes + done * 2 * bytesPerSample(bits), frames - done, bits, left + done,
                 right + done);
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
