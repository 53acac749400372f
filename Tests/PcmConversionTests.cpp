#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "PcmConversion.h"

namespace qm::pcm {
namespace {

struct FrameCase {
    size_t bytes;
    int64_t bits;
    size_t frames;
};

// A name of letters and digits: "Bytes7Bits16", "Bytes8BitsMinus24".
std::string signedName(int64_t value) {
    return value < 0 ? "Minus" + std::to_string(-value) : std::to_string(value);
}

void PrintTo(const FrameCase& c, std::ostream* out) {
    *out << "Bytes" << c.bytes << "Bits" << signedName(c.bits);
}

class FrameCountTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameCountTest, CountsWholeStereoFramesOnly) {
    EXPECT_EQ(frameCount(GetParam().bytes, GetParam().bits), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(Chunks, FrameCountTest,
                         ::testing::Values(FrameCase{7, 16, 1}, FrameCase{3, 16, 0},
                                           FrameCase{0, 16, 0}, FrameCase{1920, 16, 480},
                                           FrameCase{6, 24, 1}, FrameCase{11, 24, 1},
                                           FrameCase{5, 24, 0}, FrameCase{12, 24, 2},
                                           // Every width but 24 reads 2-byte samples.
                                           FrameCase{8, 32, 2}, FrameCase{8, 8, 2},
                                           FrameCase{8, 0, 2}, FrameCase{8, -24, 2}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

struct SampleCase {
    std::vector<uint8_t> bytes; // one sample
    int64_t bits;
    float value;
};

void PrintTo(const SampleCase& c, std::ostream* out) {
    static const char* hex = "0123456789ABCDEF";
    *out << "Bits" << c.bits << "Bytes";
    for (uint8_t byte : c.bytes)
        *out << hex[byte >> 4] << hex[byte & 15];
}

// Runs `check` with each kind of vector step the processor has, then with none.
template <class Check> void forEachWidth(Check check) {
    for (int width : {512, 256, 0}) {
        SCOPED_TRACE("vector steps up to " + std::to_string(width) + " bits");
        limitVectorWidth(width);
        check();
    }
    limitVectorWidth(512);
}

class SampleTest : public ::testing::TestWithParam<SampleCase> {};

// The sample under test goes in as the left channel of the first frame and the right channel
// of the second, beside neighbours that would show a byte read from the wrong place.
TEST_P(SampleTest, ConvertsInPlaceIntoBothPlanes) {
    const auto& c = GetParam();
    const size_t width = bytesPerSample(c.bits);
    const std::vector<uint8_t> filler(width, 0x55);
    std::vector<uint8_t> chunk;
    for (const auto* part : {&c.bytes, &filler, &filler, &c.bytes})
        chunk.insert(chunk.end(), part->begin(), part->end());
    chunk.push_back(0x80); // a stray byte after the last whole frame
    ASSERT_EQ(frameCount(chunk.size(), c.bits), 2u);

    float left[2] = {9, 9}, right[2] = {9, 9};
    convert(chunk.data(), 2, c.bits, left, right);
    EXPECT_EQ(left[0], c.value);
    EXPECT_EQ(right[1], c.value);
    EXPECT_EQ(right[0], left[1]);
    EXPECT_GT(right[0], 0.0f);
}

// Thirteen pairs of frames, the case's sample left in the first and right in the second, the
// other samples filler: 26 frames, so that the vectorised steps see the sample in every
// position.
std::vector<uint8_t> repeatedPairs(const SampleCase& c) {
    const std::vector<uint8_t> filler(bytesPerSample(c.bits), 0x55);
    std::vector<uint8_t> chunk;
    for (int pair = 0; pair < 13; ++pair)
        for (const auto* part : {&c.bytes, &filler, &filler, &c.bytes})
            chunk.insert(chunk.end(), part->begin(), part->end());
    return chunk;
}

// The same pairs of frames repeated, so that the vectorised steps see them in every position.
TEST_P(SampleTest, ConvertsAlikeInLongChunks) {
    forEachWidth([&] {
        const auto& c = GetParam();
        const std::vector<uint8_t> chunk = repeatedPairs(c);
        const size_t frames = frameCount(chunk.size(), c.bits);
        ASSERT_EQ(frames, 26u);
        std::vector<float> left(frames, 9), right(frames, 9);
        convert(chunk.data(), frames, c.bits, left.data(), right.data());
        for (size_t i = 0; i < frames; i += 2) {
            EXPECT_EQ(left[i], c.value) << "frame " << i;
            EXPECT_EQ(right[i + 1], c.value) << "frame " << i + 1;
            EXPECT_EQ(right[i], left[i + 1]) << "frame " << i;
        }
    });
}

// What the player's render loop adds at full gain to silence, or writes, is the converted
// sample, in its place in the interleaved output.
TEST_P(SampleTest, MixesAlikeInLongChunks) {
    forEachWidth([&] {
        const auto& c = GetParam();
        const std::vector<uint8_t> chunk = repeatedPairs(c);
        const size_t frames = frameCount(chunk.size(), c.bits);
        std::vector<float> mixed(2 * frames, 0.0f), decoded(2 * frames, 9.0f);
        mixer(c.bits)(chunk.data(), frames, 1.0f, mixed.data());
        decoder(c.bits)(chunk.data(), frames, 1.0f, decoded.data());
        for (const auto* out : {&mixed, &decoded}) {
            for (size_t i = 0; i < frames; i += 2) {
                EXPECT_EQ((*out)[2 * i], c.value) << "frame " << i;
                EXPECT_EQ((*out)[2 * i + 3], c.value) << "frame " << i + 1;
                EXPECT_EQ((*out)[2 * i + 1], (*out)[2 * i + 2]) << "frame " << i;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SampleTest,
    ::testing::Values(SampleCase{{0x00, 0x80}, 16, -1.0f},
                      SampleCase{{0xFF, 0x7F}, 16, 32767.0f / 32768.0f},
                      SampleCase{{0x01, 0x00}, 16, 1.0f / 32768.0f},
                      SampleCase{{0xFF, 0xFF}, 16, -1.0f / 32768.0f},
                      SampleCase{{0x00, 0x00}, 16, 0.0f}, SampleCase{{0x00, 0x00, 0x80}, 24, -1.0f},
                      SampleCase{{0xFF, 0xFF, 0x7F}, 24, 8388607.0f / 8388608.0f},
                      SampleCase{{0x01, 0x00, 0x00}, 24, 1.0f / 8388608.0f},
                      SampleCase{{0xFF, 0xFF, 0xFF}, 24, -1.0f / 8388608.0f},
                      SampleCase{{0x00, 0x00, 0x01}, 24, 65536.0f / 8388608.0f},
                      // A width of 32 is read as 16-bit.
                      SampleCase{{0x00, 0x80}, 32, -1.0f}),
    [](const auto& info) { return ::testing::PrintToString(info.param); });

// Bytes that reach every sample value class, the same for the same seed.
std::vector<uint8_t> noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 23);
    }
    return bytes;
}

// Every length up to a few vector steps past the tail, on bytes that reach every sample value
// class: the dispatched conversion matches the plain one bit for bit and writes nothing beyond
// the frames asked for.
TEST(Convert, MatchesThePlainConversionBitForBitAtEveryLength) {
    forEachWidth([&] {
        const std::vector<uint8_t> bytes = noise(6 * 80 + 16, 12345);
        for (int64_t bits : {16, 24}) {
            for (size_t frames = 0; frames <= 40; ++frames) {
                std::vector<float> left(frames + 4, 7), right(frames + 4, 7);
                std::vector<float> plainLeft(frames + 4, 7), plainRight(frames + 4, 7);
                convert(bytes.data() + frames % 3, frames, bits, left.data(), right.data());
                convertPlain(bytes.data() + frames % 3, frames, bits, plainLeft.data(),
                             plainRight.data());
                for (size_t i = 0; i < frames + 4; ++i) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(left[i]),
                              std::bit_cast<uint32_t>(plainLeft[i]))
                        << bits << "-bit, " << frames << " frames, left " << i;
                    ASSERT_EQ(std::bit_cast<uint32_t>(right[i]),
                              std::bit_cast<uint32_t>(plainRight[i]))
                        << bits << "-bit, " << frames << " frames, right " << i;
                }
            }
        }
    });
}

// Decoding as the frames play, fused with the gain, gives what converting into planes first
// and then mixing `left[i] * gain` into the output gave, to the last bit, at every length and
// gain, onto output that already holds other sound, and writes nothing beyond the frames.
TEST(Mix, MatchesConvertingFirstAndMixingAfterBitForBit) {
    forEachWidth([&] {
        const std::vector<uint8_t> bytes = noise(6 * 48 + 16, 99);
        for (int64_t bits : {16, 24}) {
            // Tiny gains take the unfolded path.
            for (float gain : {1.0f, 0.25f, 0.3f, 0.7071f, 0.0f, 1e-35f, 0x1p-101f}) {
                for (size_t frames = 0; frames <= 40; ++frames) {
                    const uint8_t* from = bytes.data() + frames % 3;
                    std::vector<float> left(frames), right(frames);
                    convertPlain(from, frames, bits, left.data(), right.data());
                    std::vector<float> expected(2 * frames + 8), out(2 * frames + 8);
                    for (size_t i = 0; i < expected.size(); ++i)
                        expected[i] = out[i] = 0.001f * static_cast<float>(i) - 0.02f;
                    for (size_t i = 0; i < frames; ++i) {
                        expected[2 * i] += left[i] * gain;
                        expected[2 * i + 1] += right[i] * gain;
                    }
                    std::vector<float> plain = out;
                    mixer(bits)(from, frames, gain, out.data());
                    mixPlain(from, frames, bits, gain, plain.data());
                    for (size_t i = 0; i < out.size(); ++i) {
                        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]),
                                  std::bit_cast<uint32_t>(expected[i]))
                            << bits << "-bit, gain " << gain << ", " << frames << " frames, at "
                            << i;
                        ASSERT_EQ(std::bit_cast<uint32_t>(plain[i]),
                                  std::bit_cast<uint32_t>(expected[i]))
                            << "plain, " << bits << "-bit, gain " << gain << ", " << frames
                            << " frames, at " << i;
                    }
                }
            }
        }
    });
}

// What the player writes where no other stream played yet is what mixing into silence gives,
// to the last bit (the sign of zero included), at every length, gain and alignment, over
// output that holds anything, and nothing is written beyond the frames.
TEST(Decode, WritesWhatMixingIntoSilenceGivesBitForBit) {
    forEachWidth([&] {
        const std::vector<uint8_t> bytes = noise(6 * 500, 7);
        std::vector<size_t> lengths(41);
        for (size_t frames = 0; frames < lengths.size(); ++frames)
            lengths[frames] = frames;
        lengths.insert(lengths.end(), {480, 487, 490});
        for (int64_t bits : {16, 24}) {
            for (float gain : {1.0f, 0.3f, -0.5f, 0.0f, -0.0f, 0x1p-101f, -0x1p-101f, NAN}) {
                for (size_t frames : lengths) {
                    const uint8_t* from = bytes.data() + frames % 3;
                    std::vector<float> expected(2 * frames + 8, 0.0f);
                    mixPlain(from, frames, bits, gain, expected.data());
                    std::fill(expected.begin() + 2 * frames, expected.end(), -7.0f);
                    std::vector<float> out(expected.size(), -7.0f);
                    decoder(bits)(from, frames, gain, out.data());
                    for (size_t i = 0; i < out.size(); ++i)
                        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]),
                                  std::bit_cast<uint32_t>(expected[i]))
                            << bits << "-bit, gain " << gain << ", " << frames << " frames, at "
                            << i;
                }
            }
        }
    });
}

struct MsCase {
    int64_t frames;
    double rate;
    int64_t ms;
};

void PrintTo(const MsCase& c, std::ostream* out) {
    *out << "Frames" << signedName(c.frames) << "At" << static_cast<int64_t>(c.rate) << "Hz";
}

class MillisecondsTest : public ::testing::TestWithParam<MsCase> {};

TEST_P(MillisecondsTest, TruncatesTowardZero) {
    EXPECT_EQ(milliseconds(GetParam().frames, GetParam().rate), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(Rates, MillisecondsTest,
                         ::testing::Values(MsCase{4800, 48000, 100}, MsCase{4799, 48000, 99},
                                           MsCase{14400, 48000, 300}, MsCase{14448, 48000, 301},
                                           MsCase{14447, 48000, 300}, MsCase{4410, 44100, 100},
                                           MsCase{4409, 44100, 99}, MsCase{13230, 44100, 300},
                                           // No format: the fallback rate.
                                           MsCase{4800, 0, 100}, MsCase{-47, 48000, 0},
                                           MsCase{-48, 48000, -1}, MsCase{0, 96000, 0}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(Milliseconds, StaysDefinedForATinyRate) {
    EXPECT_EQ(milliseconds(1000000, 1e-300), INT64_MAX);
}

} // namespace
} // namespace qm::pcm
