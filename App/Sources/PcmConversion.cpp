#include "PcmConversion.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::pcm {
namespace {

constexpr float scale16 = 1.0f / 32768.0f;
constexpr float scale24 = 1.0f / 8388608.0f;

std::atomic<int> widthLimit{512};

int32_t sample16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

int32_t sample24(const uint8_t* p) {
    uint32_t raw = p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16);
    return static_cast<int32_t>(raw << 8) >> 8;
}

} // namespace

void limitVectorWidth(int bits) {
    widthLimit.store(bits, std::memory_order_relaxed);
}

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

namespace {

// out = 0 + v rather than out = v: the same bits as adding to silence, down to the sign of zero.
template <bool Add> inline void putPlain(float& out, float v) {
    out = Add ? out + v : v + 0.0f;
}

template <bool Add>
void mixPlainInto(const uint8_t* bytes, size_t frames, int64_t bits, float gain, float* out) {
    if (bits == 24) {
        for (size_t i = 0; i < frames; ++i, bytes += 6) {
            putPlain<Add>(out[2 * i], static_cast<float>(sample24(bytes)) * scale24 * gain);
            putPlain<Add>(out[2 * i + 1], static_cast<float>(sample24(bytes + 3)) * scale24 * gain);
        }
        return;
    }
    for (size_t i = 0; i < frames; ++i, bytes += 4) {
        putPlain<Add>(out[2 * i], static_cast<float>(sample16(bytes)) * scale16 * gain);
        putPlain<Add>(out[2 * i + 1], static_cast<float>(sample16(bytes + 2)) * scale16 * gain);
    }
}

} // namespace

void mixPlain(const uint8_t* bytes, size_t frames, int64_t bits, float gain, float* out) {
    mixPlainInto<true>(bytes, frames, bits, gain, out);
}

#if defined(__x86_64__)
namespace {

#define QM_AVX2 __attribute__((target("avx2")))
#define QM_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has && widthLimit.load(std::memory_order_relaxed) >= 256;
}

bool hasAvx512() {
    static const bool has =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return has && widthLimit.load(std::memory_order_relaxed) >= 512;
}

// Multiplying by the scale is exact, and so is scale * gain for a gain that is not tiny: one
// multiply by scale * gain then rounds exactly as one by the scale and one by the gain after
// it. A positive gain also makes no product -0, which writing would have to turn into the +0
// that adding to silence gives.
bool foldable(float gain) {
    return gain >= 0x1p-100f;
}

// GCC 12's own AVX-512 headers start results from a self-initialised "undefined" register,
// which its uninitialised-use check reports in every caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same steps at two widths: eight floats (AVX2) and sixteen (AVX-512). Writing instead of
// adding saves reading the output back, which costs a third of a 10 ms chunk's time.
template <bool Folded> struct Gain8 {
    QM_AVX2 Gain8(float scale, float gain)
        : first(_mm256_set1_ps(Folded ? scale * gain : scale)), second(_mm256_set1_ps(gain)) {}
    QM_AVX2 __m256 apply(__m256i words) const {
        __m256 samples = _mm256_mul_ps(_mm256_cvtepi32_ps(words), first);
        return Folded ? samples : _mm256_mul_ps(samples, second);
    }
    __m256 first, second;
};

// Adds to `out` or writes there; unfolded, a written product gets + 0 for the sign of zero.
template <bool Add, bool Folded> QM_AVX2 inline void put8(float* out, __m256 samples) {
    if (Add)
        samples = _mm256_add_ps(_mm256_loadu_ps(out), samples);
    else if (!Folded)
        samples = _mm256_add_ps(samples, _mm256_setzero_ps());
    _mm256_storeu_ps(out, samples);
}

template <bool Folded> struct Gain16 {
    QM_AVX512 Gain16(float scale, float gain)
        : first(_mm512_set1_ps(Folded ? scale * gain : scale)), second(_mm512_set1_ps(gain)) {}
    QM_AVX512 __m512 apply(__m512i words) const {
        __m512 samples = _mm512_mul_ps(_mm512_cvtepi32_ps(words), first);
        return Folded ? samples : _mm512_mul_ps(samples, second);
    }
    __m512 first, second;
};

// The same for all sixteen floats, or only the first `count` frames' where `count` is below
// eight.
template <bool Add, bool Folded>
QM_AVX512 inline void put16(float* out, __m512 samples, size_t count) {
    const auto lanes = static_cast<__mmask16>((1u << (2 * count)) - 1);
    if (Add)
        samples = _mm512_add_ps(
            count == 8 ? _mm512_loadu_ps(out) : _mm512_maskz_loadu_ps(lanes, out), samples);
    else if (!Folded)
        samples = _mm512_add_ps(samples, _mm512_setzero_ps());
    if (count == 8)
        _mm512_storeu_ps(out, samples);
    else
        _mm512_mask_storeu_ps(out, lanes, samples);
}

// 16-bit frames stay interleaved: each sample is widened to 32 bits in place, straight from
// memory (one wide load split with an extract costs a third more per chunk). Sixteen frames
// per AVX2 step, then four at a time: the longer step halves the loop's own cost, which is a
// fifth of a 10 ms chunk's.
template <bool Folded, bool Add>
QM_AVX2 size_t mix16Avx2(const uint8_t* bytes, size_t frames, float gain, float* out) {
    const Gain8<Folded> g(scale16, gain);
    auto four = [&](size_t at) QM_AVX2 {
        put8<Add, Folded>(out + 2 * at, g.apply(_mm256_cvtepi16_epi32(_mm_loadu_si128(
                                            reinterpret_cast<const __m128i*>(bytes + 4 * at)))));
    };
    size_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        four(i);
        four(i + 4);
        four(i + 8);
        four(i + 12);
    }
    for (; i + 4 <= frames; i += 4)
        four(i);
    return i;
}

// Packed 24-bit frames: each sample moved to the top three bytes of a 32-bit word in the order
// it came (so still interleaved) and shifted down with its sign. AVX2 takes four frames per
// step, two per 128-bit lane; AVX-512 eight, with one byte permute across the whole register.
template <bool Folded, bool Add>
QM_AVX2 size_t mix24Avx2(const uint8_t* bytes, size_t frames, float gain, float* out) {
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, //
                                            -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const Gain8<Folded> g(scale24, gain);
    size_t i = 0;
    // Each step reads 28 bytes of the 24 it converts: the last frames are left to the tail.
    for (; i + 5 <= frames; i += 4) {
        const uint8_t* at = bytes + 6 * i;
        __m256i raw = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)), 1);
        put8<Add, Folded>(out + 2 * i,
                          g.apply(_mm256_srai_epi32(_mm256_shuffle_epi8(raw, spread), 8)));
    }
    return i;
}

// Up to eight frames as sixteen 32-bit samples, still interleaved: 16-bit ones widened in
// place; packed 24-bit ones moved to the top three bytes of a word with one byte permute
// across the register and shifted down with their sign. Masked, the load reads only the
// frames' own bytes; unmasked (eight 24-bit frames only), it reads 16 bytes past them.
template <int64_t Bits, bool Masked>
QM_AVX512 inline __m512i words16(const uint8_t* bytes, size_t count) {
    if constexpr (Bits == 24) {
        alignas(64) static constexpr uint8_t order[64] = {
            0,  0,  1,  2,  0,  3,  4,  5,  0,  6,  7,  8,  0,  9,  10, 11, 0,  12, 13, 14, 0,  15,
            16, 17, 0,  18, 19, 20, 0,  21, 22, 23, 0,  24, 25, 26, 0,  27, 28, 29, 0,  30, 31, 32,
            0,  33, 34, 35, 0,  36, 37, 38, 0,  39, 40, 41, 0,  42, 43, 44, 0,  45, 46, 47};
        // The low byte of every word is zero.
        constexpr __mmask64 top = 0xEEEEEEEEEEEEEEEEull;
        __m512i raw = Masked ? _mm512_maskz_loadu_epi8((uint64_t{1} << (6 * count)) - 1, bytes)
                             : _mm512_loadu_si512(bytes);
        return _mm512_srai_epi32(_mm512_maskz_permutexvar_epi8(top, _mm512_load_si512(order), raw),
                                 8);
    } else {
        static_assert(Masked, "unmasked 16-bit frames are read sixteen at a time");
        return _mm512_cvtepi16_epi32(
            _mm256_maskz_loadu_epi16(static_cast<__mmask16>((1u << (2 * count)) - 1), bytes));
    }
}

// Frames before `out` reaches a 64-byte line, when whole frames can get it there.
inline size_t framesToLine(const float* out) {
    const auto at = reinterpret_cast<uintptr_t>(out);
    return at % 8 != 0 ? 0 : (64 - at % 64) % 64 / 8;
}

// Sixteen frames per step. A shorter first step takes the output to a 64-byte line, so that the
// stores after it do not each straddle two lines (a sixth more time per chunk); the last steps
// load masked, eight frames or fewer at a time, so that nothing is read past the frames and
// nothing is left to the plain loop. Masked loads are kept out of the rest: over a large buffer
// they take a third more time.
template <int64_t Bits, bool Folded, bool Add>
QM_AVX512 void mixAvx512(const uint8_t* bytes, size_t frames, float gain, float* out) {
    constexpr size_t frameBytes = 2 * (Bits == 24 ? 3 : 2);
    // Frames a whole step needs: a 24-bit one's second half loads 64 bytes from frame 8 on.
    constexpr size_t reach = Bits == 24 ? 8 + 11 : 16;
    const Gain16<Folded> g(Bits == 24 ? scale24 : scale16, gain);
    auto put = [&](size_t at, __m512i words, size_t count)
                   QM_AVX512 { put16<Add, Folded>(out + 2 * at, g.apply(words), count); };
    auto masked = [&](size_t at, size_t count) QM_AVX512 {
        put(at, words16<Bits, true>(bytes + frameBytes * at, count), count);
    };
    auto whole = [&](size_t at) QM_AVX512 {
        if constexpr (Bits == 24) {
            put(at, words16<24, false>(bytes + frameBytes * at, 8), 8);
            put(at + 8, words16<24, false>(bytes + frameBytes * (at + 8), 8), 8);
        } else {
            // One 64-byte load split in halves: two that widen straight from memory take a
            // fifth more time.
            __m512i raw = _mm512_loadu_si512(bytes + frameBytes * at);
            put(at, _mm512_cvtepi16_epi32(_mm512_castsi512_si256(raw)), 8);
            put(at + 8, _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(raw, 1)), 8);
        }
    };
    size_t i = std::min(framesToLine(out), frames);
    if (i > 0)
        masked(0, i);
    for (; i + reach <= frames; i += 16)
        whole(i);
    for (; i < frames; i += 8)
        masked(i, std::min<size_t>(8, frames - i));
}

#pragma GCC diagnostic pop

// Whole calls, one per width, kind of step and way into the output: the choice between them is
// made once, when the player asks for one, and the gain's once per call.
template <int64_t Bits, bool Add>
void mixWithAvx512(const uint8_t* bytes, size_t frames, float gain, float* out) {
    if (foldable(gain))
        mixAvx512<Bits, true, Add>(bytes, frames, gain, out);
    else
        mixAvx512<Bits, false, Add>(bytes, frames, gain, out);
}

// AVX2 leaves up to a few frames to the plain loop.
template <int64_t Bits, bool Add>
void mixWithAvx2(const uint8_t* bytes, size_t frames, float gain, float* out) {
    constexpr auto folded = Bits == 24 ? mix24Avx2<true, Add> : mix16Avx2<true, Add>;
    constexpr auto unfolded = Bits == 24 ? mix24Avx2<false, Add> : mix16Avx2<false, Add>;
    const size_t done =
        foldable(gain) ? folded(bytes, frames, gain, out) : unfolded(bytes, frames, gain, out);
    mixPlainInto<Add>(bytes + done * 2 * bytesPerSample(Bits), frames - done, Bits, gain,
                      out + 2 * done);
}

} // namespace
#endif

namespace {

template <int64_t Bits, bool Add>
void mixWithPlain(const uint8_t* bytes, size_t frames, float gain, float* out) {
    mixPlainInto<Add>(bytes, frames, Bits, gain, out);
}

template <int64_t Bits, bool Add> Mix widest() {
#if defined(__x86_64__)
    if (hasAvx512())
        return mixWithAvx512<Bits, Add>;
    if (hasAvx2())
        return mixWithAvx2<Bits, Add>;
#endif
    return mixWithPlain<Bits, Add>;
}

} // namespace

Mix mixer(int64_t bits) {
    return bits == 24 ? widest<24, true>() : widest<16, true>();
}

Mix decoder(int64_t bits) {
    return bits == 24 ? widest<24, false>() : widest<16, false>();
}

#if defined(__x86_64__)
namespace {

// Eight 16-bit frames per step: each frame is one 32-bit word, left in its low half.
QM_AVX2 size_t convert16Avx2(const uint8_t* bytes, size_t frames, float* left, float* right) {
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
QM_AVX2 size_t convert24Avx2(const uint8_t* bytes, size_t frames, float* left, float* right) {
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
