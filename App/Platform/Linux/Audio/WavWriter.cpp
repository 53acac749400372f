// RIFF/WAVE with an IEEE-float "fmt " chunk (format 3, 18 bytes), a "fact" chunk and one
// "data" chunk, all little-endian. Leaves out files past 4 GiB.
#include "WavWriter.h"

#include <bit>
#include <cerrno>
#include <cstring>

namespace qm {
namespace {

// Writes each file as a fixed block of header bytes followed by the raw samples. The header is
// first put down with zero frames; samples are then added at the end and their frames counted, and
// finishing writes the same header again with the count and rate known by then. More samples may
// follow a finish, as the file position is put back at the end.
void put16(uint8_t*& at, uint16_t v) {
    *at++ = static_cast<uint8_t>(v);
    *at++ = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t*& at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v));
    put16(at, static_cast<uint16_t>(v >> 16));
}

void putTag(uint8_t*& at, const char* tag) {
    std::memcpy(at, tag, 4);
    at += 4;
}

// RIFF and WAVE take 12 bytes, "fmt " 8 + 18, "fact" 8 + 4 and the head of "data" 8, so 58; the
// puts in writeHeader() must add up to this.
constexpr size_t headerBytes = 12 + 26 + 12 + 8;
constexpr uint32_t bytesPerFrame = 2 * sizeof(float);
// Samples go to the file as they lie in memory.
static_assert(std::endian::native == std::endian::little);

} // namespace

bool WavWriter::create(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = "Couldn't create " + path + ": " + std::strerror(errno);
        return false;
    }
    writeHeader();
    return true;
}

WavWriter::~WavWriter() {
    if (!file_)
        return;
    finish();
    std::fclose(file_);
}

void WavWriter::writeHeader() {
    uint8_t header[headerBytes];
    uint8_t* at = header;
    auto dataBytes = static_cast<uint32_t>(frames_ * bytesPerFrame);
    putTag(at, "RIFF");
    // Leaves out the RIFF tag and this field itself: 100 frames give 50 + 800 = 850.
    put32(at, static_cast<uint32_t>(headerBytes - 8) + dataBytes);
    putTag(at, "WAVE");
    putTag(at, "fmt ");
    put32(at, 18);
    put16(at, 3); // IEEE float
    put16(at, 2);
    put32(at, rate_);
    put32(at, rate_ * bytesPerFrame);
    put16(at, bytesPerFrame);
    put16(at, 32);
    put16(at, 0);
    putTag(at, "fact");
    put32(at, 4);
    put32(at, static_cast<uint32_t>(frames_));
    putTag(at, "data");
    put32(at, dataBytes);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, file_);
    std::fseek(file_, 0, SEEK_END);
}

void WavWriter::append(const float* interleaved, size_t frames) {
    // fwrite counts whole frames, so a short write adds just those completed.
    frames_ += std::fwrite(interleaved, bytesPerFrame, frames, file_);
}

void WavWriter::finish() {
    writeHeader();
    std::fflush(file_);
}

} // namespace qm
