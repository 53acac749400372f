#include "PcmConversion.h"

#include <cmath>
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

void mixPlain(const uint8_t* bytes, size_t frames, int64_t bits, float gain, float* out) {
    if (bits == 24) {
        for (size_t i = 0; i < frames; ++i, bytes += 6) {
            out[2 * i] += static_cast<float>(sample24(bytes)) * scale24 * gain;
            out[2 * i + 1] += static_cast<float>(sample24(bytes + 3)) * scale24 * gain;
        }
        return;
    }
    for (size_t i = 0; i < frames; ++i, bytes += 4) {
        out[2 * i] += static_cast<float>(sample16(bytes)) * scale16 * gain;
        out[2 * i + 1] += static_cast<float>(sample16(bytes + 2)) * scale16 * gain;
    }
}

#if defined(__x86_64__)
namespace {

bool hasAvx2();

// Multiplying by the scale is exact, and so is scale * gain unless the gain is tiny or not a
// number: one multiply by scale * gain then rounds exactly as one by the scale and one by the
// gain after it.
bool foldable(float gain) {
    return gain == 0.0f || std::fabs(gain) >= 0x1p-100f;
}

template <bool Folded> struct Gain {
    __attribute__((target("avx2"))) Gain(float scale, float gain)
        : first(_mm256_set1_ps(Folded ? scale * gain : scale)), second(_mm256_set1_ps(gain)) {}
    __attribute__((target("avx2"))) __m256 apply(__m256i words) const {
        __m256 samples = _mm256_mul_ps(_mm256_cvtepi32_ps(words), first);
        return Folded ? samples : _mm256_mul_ps(samples, second);
    }
    __m256 first, second;
};

__attribute__((target("avx2"))) inline void addTo(float* out, __m256 samples) {
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), samples));
}

// Four 16-bit frames, kept interleaved: each sample widened to 32 bits in place, straight from
// memory (one 256-bit load split with an extract costs a third more per chunk).
template <bool Folded>
__attribute__((target("avx2"))) inline void mix16Four(const uint8_t* bytes, const Gain<Folded>& g,
                                                      float* out) {
    addTo(out,
          g.apply(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)))));
}

// Sixteen frames per step, then four at a time: the longer step halves the loop's own cost,
// which is a fifth of a 10 ms chunk's.
template <bool Folded>
__attribute__((target("avx2"))) size_t mix16Avx2(const uint8_t* bytes, size_t frames, float gain,
                                                 float* out) {
    const Gain<Folded> g(scale16, gain);
    size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        mix16Four(bytes + 4 * i, g, out + 2 * i);
        mix16Four(bytes + 4 * i + 16, g, out + 2 * i + 8);
        mix16Four(bytes + 4 * i + 32, g, out + 2 * i + 16);
        mix16Four(bytes + 4 * i + 48, g, out + 2 * i + 24);
    }
    for (; i + 4 <= frames; i += 4)
        mix16Four(bytes + 4 * i, g, out + 2 * i);
    return i;
}

// Four 24-bit frames per step, two per 128-bit lane, each sample moved to the top three bytes
// of a 32-bit word in the order it came (so still interleaved) and shifted down with its sign.
template <bool Folded>
__attribute__((target("avx2"))) size_t mix24Avx2(const uint8_t* bytes, size_t frames, float gain,
                                                 float* out) {
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, //
                                            -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const Gain<Folded> g(scale24, gain);
    size_t i = 0;
    // Each step reads 28 bytes of the 24 it converts: the last frames are left to the tail.
    for (; i + 5 <= frames; i += 4) {
        const uint8_t* at = bytes + 6 * i;
        __m256i raw = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)), 1);
        addTo(out + 2 * i, g.apply(_mm256_srai_epi32(_mm256_shuffle_epi8(raw, spread), 8)));
    }
    return i;
}

} // namespace
#endif

namespace {

// The vectorised steps where the processor has them, then the frames they leave one at a time.
template <int64_t Bits> void mixWidth(const uint8_t* bytes, size_t frames, float gain, float* out) {
    size_t done = 0;
#if defined(__x86_64__)
    if (hasAvx2()) {
        constexpr auto folded = Bits == 24 ? mix24Avx2<true> : mix16Avx2<true>;
        constexpr auto unfolded = Bits == 24 ? mix24Avx2<false> : mix16Avx2<false>;
        done =
            foldable(gain) ? folded(bytes, frames, gain, out) : unfolded(bytes, frames, gain, out);
    }
#endif
    mixPlain(bytes + done * 2 * bytesPerSample(Bits), frames - done, Bits, gain, out + 2 * done);
}

} // namespace

void mix16(const uint8_t* bytes, size_t frames, float gain, float* out) {
    mixWidth<16>(bytes, frames, gain, out);
}

void mix24(const uint8_t* bytes, size_t frames, float gain, float* out) {
    mixWidth<24>(bytes, frames, gain, out);
}

Mix mixer(int64_t bits) {
    return bits == 24 ? mix24 : mix16;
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
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, //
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
