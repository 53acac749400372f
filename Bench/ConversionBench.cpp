// Conversion of monitor-stream PCM, 16-bit and packed 24-bit: into float planes (convert), and
// decoded into the interleaved output fused with the gain as the player's render loop does,
// adding (mix) or writing (decode, what a period's first stream does), per 10 ms chunk (480 stereo
// frames) and over a buffer far larger than the caches, each beside a memcpy of the same bytes as
// the machine's yardstick.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PcmConversion.h"

namespace {

constexpr size_t chunkFrames = 480;
constexpr size_t largeFrames = size_t{1} << 22;

// Storage whose data starts on a 64-byte line, so that every run and every operation sees the
// same alignment: memcpy's own time moves by up to a third with where its buffers fall.
template <class T> class Lined {
public:
    explicit Lined(size_t size) : size_(size), storage_(size + 64 / sizeof(T)) {
        void* at = storage_.data();
        size_t space = storage_.size() * sizeof(T);
        data_ = static_cast<T*>(std::align(64, size * sizeof(T), at, space));
    }
    T* data() { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    std::vector<T> storage_;
    T* data_;
};

Lined<uint8_t> chunk(int64_t bits, size_t frames) {
    Lined<uint8_t> bytes(frames * 2 * qm::pcm::bytesPerSample(bits));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes.data()[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

void convert(benchmark::State& state, int64_t bits, size_t frames) {
    Lined<uint8_t> bytes = chunk(bits, frames);
    Lined<float> left(frames), right(frames);
    for (auto _ : state) {
        qm::pcm::convert(bytes.data(), frames, bits, left.data(), right.data());
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void play(benchmark::State& state, int64_t bits, size_t frames, qm::pcm::Mix mixFrames) {
    Lined<uint8_t> bytes = chunk(bits, frames);
    Lined<float> out(2 * frames);
    for (auto _ : state) {
        mixFrames(bytes.data(), frames, 0.5f, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A stream played over another adds; the first one in a period writes.
void mix(benchmark::State& state, int64_t bits, size_t frames) {
    play(state, bits, frames, qm::pcm::mixer(bits));
}

void decode(benchmark::State& state, int64_t bits, size_t frames) {
    play(state, bits, frames, qm::pcm::decoder(bits));
}

void copy(benchmark::State& state, int64_t bits, size_t frames) {
    Lined<uint8_t> bytes = chunk(bits, frames);
    Lined<uint8_t> out(bytes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(convert, Bits16Chunk, 16, chunkFrames);
BENCHMARK_CAPTURE(mix, Bits16Chunk, 16, chunkFrames);
BENCHMARK_CAPTURE(decode, Bits16Chunk, 16, chunkFrames);
BENCHMARK_CAPTURE(copy, Bits16Chunk, 16, chunkFrames);
BENCHMARK_CAPTURE(convert, Bits24Chunk, 24, chunkFrames);
BENCHMARK_CAPTURE(mix, Bits24Chunk, 24, chunkFrames);
BENCHMARK_CAPTURE(decode, Bits24Chunk, 24, chunkFrames);
BENCHMARK_CAPTURE(copy, Bits24Chunk, 24, chunkFrames);
BENCHMARK_CAPTURE(convert, Bits16Large, 16, largeFrames);
BENCHMARK_CAPTURE(mix, Bits16Large, 16, largeFrames);
BENCHMARK_CAPTURE(decode, Bits16Large, 16, largeFrames);
BENCHMARK_CAPTURE(copy, Bits16Large, 16, largeFrames);
BENCHMARK_CAPTURE(convert, Bits24Large, 24, largeFrames);
BENCHMARK_CAPTURE(mix, Bits24Large, 24, largeFrames);
BENCHMARK_CAPTURE(decode, Bits24Large, 24, largeFrames);
BENCHMARK_CAPTURE(copy, Bits24Large, 24, largeFrames);

// Prints the usual table, then each conversion as a share of the memcpy of its bytes.
// Repetitions (--benchmark_repetitions=5) give steadier shares: then their medians are used.
class ShareReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto rate = run.counters.find("items_per_second");
            if (rate == run.counters.end())
                continue;
            // With --benchmark_repetitions, the median of the repetitions.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || run.run_type == Run::RT_Iteration)
                framesPerSecond_[run.run_name.str()] = rate->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        unsigned cores = std::thread::hardware_concurrency();
        for (const char* how : {"convert", "mix", "decode"}) {
            for (const char* width : {"Bits16Chunk", "Bits24Chunk", "Bits16Large", "Bits24Large"}) {
                double done = framesPerSecond_[std::string(how) + "/" + width];
                double copied = framesPerSecond_["copy/" + std::string(width)];
                if (done == 0 || copied == 0)
                    continue;
                std::printf("%-7s %-11s: %.0f Mframes/s, %.1f %% of memcpy over the same bytes "
                            "(memcpy: %.0f Mframes/s; one of %u cores; a 48 kHz stream needs "
                            "0.048 Mframes/s)\n",
                            how, width, done / 1e6, 100 * done / copied, copied / 1e6, cores);
            }
        }
    }

private:
    std::map<std::string, double> framesPerSecond_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
