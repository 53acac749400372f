#pragma once
// The monitor stream's PCM as floats, and the bookkeeping of how much of it is queued.
// Free of any audio backend.
#include <cstddef>
#include <cstdint>

namespace qm::pcm {

// The player starts once this much is queued, and drops chunks while more than the
// drop threshold is queued.
constexpr int64_t startThresholdMs = 100;
constexpr int64_t dropThresholdMs = 300;
constexpr double fallbackRate = 48000;

// 3 for packed 24-bit samples (`bits` 24); 2 for every other width.
size_t bytesPerSample(int64_t bits);
// Whole stereo frames in a chunk of `bytes`; trailing bytes of a partial frame do not count.
size_t frameCount(size_t bytes, int64_t bits);
// Reads `frames` interleaved little-endian stereo frames straight from `bytes` into the two
// planes: 16-bit samples scaled by 2^-15, 24-bit ones sign-extended and scaled by 2^-23.
// Vectorised where the processor allows (chosen at run time), with the same results to the
// last bit as convertPlain().
void convert(const uint8_t* bytes, size_t frames, int64_t bits, float* left, float* right);
// The same, one sample at a time, on any processor.
void convertPlain(const uint8_t* bytes, size_t frames, int64_t bits, float* left, float* right);
// The player's decoding, fused with its gain. A mix adds `frames` frames read as convert() reads
// them, each sample times `gain`, to the interleaved stereo floats at `out`:
// out[2i] += left(i) * gain, out[2i + 1] += right(i) * gain, with the results of converting
// first and scaling after to the last bit. A decode writes the same frames to `out` instead:
// exactly what adding them to silence gives, to the last bit, without reading `out` first.
using Mix = void (*)(const uint8_t* bytes, size_t frames, float gain, float* out);
// The mix and the decode for `bits`, vectorised where the processor allows: the steps are
// chosen here, once, rather than on every call.
Mix mixer(int64_t bits);
Mix decoder(int64_t bits);
// The mix, one sample at a time, on any processor.
void mixPlain(const uint8_t* bytes, size_t frames, int64_t bits, float gain, float* out);
// For tests and benchmarks: vector steps no wider than `bits` (512, 256, or 0 for none) in the
// conversions and in the mixes and decodes chosen from now on, so that each kind of step can be
// checked on a processor that has a wider one.
void limitVectorWidth(int bits);
// `frames` at `rate` Hz in whole milliseconds, truncated toward zero; `rate` 0 stands for
// no format and counts as the fallback rate.
int64_t milliseconds(int64_t frames, double rate);

} // namespace qm::pcm
