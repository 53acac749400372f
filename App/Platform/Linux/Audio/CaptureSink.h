#pragma once
// An output that plays into memory or a WAV file instead of a sound card, rendering period
// by period at an accurate real-time pace, and counts what it played for measurements.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OutputDevice.h"
#include "RenderPass.h"
#include "SpscRing.h"

namespace qm {

class WavWriter;

// The clock the sink paces itself by; tests inject a virtual one.
class SinkClock {
public:
    virtual ~SinkClock() = default;
    virtual int64_t now() = 0;
    // Returns once the clock reads `ns`, or at once while interrupted.
    virtual void sleepUntil(int64_t ns) = 0;
    // Any thread: ends the sleep under way, and every later one until resume(), so that
    // closing the sink never waits out a period.
    virtual void interrupt() = 0;
    virtual void resume() = 0;
    // Any thread: ends the sleep under way, if any, once (a nudge that comes before the sleep
    // may be lost; the sleep then simply runs to its deadline).
    virtual void nudge() {}
};

// CLOCK_MONOTONIC, slept on with absolute deadlines (a futex wait, so interrupt() wakes it).
std::shared_ptr<SinkClock> monotonicSinkClock();

class CaptureSink final : public OutputDevice {
public:
    // Keeps up to `maxSeconds` of what it plays; what comes after is counted in framesLost().
    static std::shared_ptr<CaptureSink>
    toMemory(double maxSeconds, std::shared_ptr<SinkClock> clock = monotonicSinkClock());
    // Writes what it plays to a WAV file (32-bit float, stereo, the rate it first opens
    // with). Null, with `error` set, when the file cannot be created.
    static std::shared_ptr<CaptureSink> toWavFile(const std::string& path, std::string& error);
    ~CaptureSink() override;

    // One engine at a time, and always at the rate of the first open; in steady periods.
    std::optional<std::string> open(double rate, const DevicePeriods& periods,
                                    MainMixer& mixer) override;
    void close() override;
    // While the last period was silence, the next one begins at once instead of at its
    // deadline: a paced device's phase is arbitrary, and this keeps a node's start from
    // waiting up to a period for it.
    void playbackBegan() override;

    // Any thread.
    double rate() const { return rate_.load(); }
    uint32_t periodFrames() const { return periodFrames_.load(); }
    uint64_t framesRendered() const { return framesRendered_.load(); }
    // Periods in which a playing node ran out of buffers.
    uint64_t underrunPeriods() const { return underrunPeriods_.load(); }
    // Times the render thread fell behind and restarted its timeline.
    uint64_t stalls() const { return stalls_.load(); }
    // Frames played but not recorded: memory full, or the file writer behind.
    uint64_t framesLost() const { return framesLost_.load(); }
    // Memory sink: the interleaved stereo frames recorded so far.
    std::vector<float> recorded() const;
    // Buffers that began to play since the last call, oldest first. One caller at a time.
    std::vector<Playout> takePlayouts();

private:
    CaptureSink(std::shared_ptr<SinkClock> clock, double maxSeconds,
                std::unique_ptr<WavWriter> file);
    void render();
    void record(const float* frames, uint32_t count);
    void writeFile();

    std::shared_ptr<SinkClock> clock_;
    double maxSeconds_;
    std::unique_ptr<WavWriter> file_;

    mutable std::mutex mutex_; // open, close and reading the memory
    std::thread renderThread_;
    std::thread writerThread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> writerQuit_{false};
    std::atomic<bool> began_{false};
    MainMixer* mixer_ = nullptr;
    std::vector<float> period_;

    std::atomic<double> rate_{0};
    std::atomic<uint32_t> periodFrames_{0};
    std::atomic<uint64_t> framesRendered_{0};
    std::atomic<uint64_t> underrunPeriods_{0};
    std::atomic<uint64_t> stalls_{0};
    std::atomic<uint64_t> framesLost_{0};

    std::vector<float> memory_; // sized at the first open
    std::atomic<size_t> recordedFrames_{0};
    std::unique_ptr<SpscRing<float>> toFile_;
    SpscRing<Playout> playouts_{4096};
};

} // namespace qm
