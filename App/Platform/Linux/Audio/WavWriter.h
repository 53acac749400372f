#pragma once
// A WAV file of 32-bit float stereo frames, appended to as it plays. The header is valid
// after every finish(), so a file cut short later still reads up to that point.
#include <cstdint>
#include <cstdio>
#include <string>

namespace qm {

class WavWriter {
public:
    // Creates (or truncates) the file; false with `error` set when that fails.
    bool create(const std::string& path, std::string& error);
    ~WavWriter();

    // Before the first append().
    void setRate(uint32_t rate) { rate_ = rate; }
    void append(const float* interleaved, size_t frames);
    // Brings the header's sizes up to date and flushes.
    void finish();

private:
    void writeHeader();

    std::FILE* file_ = nullptr;
    uint32_t rate_ = 0;
    uint64_t frames_ = 0;
};

} // namespace qm
