// The capture sink's render thread sleeps to absolute CLOCK_MONOTONIC deadlines and renders
// through the same mixer as the SDL callback; a period plays at its deadline, or later when
// the thread woke late.
// The WAV file is written by a second thread, so the render thread never touches the disk.
#include "CaptureSink.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "MonotonicClock.h"
#include "PeriodPacer.h"
#include "WavWriter.h"

namespace qm {
namespace {

class MonotonicSinkClock final : public SinkClock {
public:
    int64_t now() override { return monotonicNs(); }
    void sleepUntil(int64_t ns) override {
        ns = std::max<int64_t>(ns, 0);
        const timespec t{static_cast<time_t>(ns / 1'000'000'000),
                         static_cast<long>(ns % 1'000'000'000)};
        // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time and returns at once once
        // the word is no longer 0; woken early or by a signal, it goes back to sleep.
        while (interrupted_.load() == 0 && !nudged_.exchange(false) && monotonicNs() < ns) {
            if (syscall(SYS_futex, word(), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, &t, nullptr,
                        FUTEX_BITSET_MATCH_ANY) != 0 &&
                errno == ETIMEDOUT)
                return;
        }
    }
    void interrupt() override {
        interrupted_.store(1);
        syscall(SYS_futex, word(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT32_MAX, nullptr, nullptr, 0);
    }
    void resume() override { interrupted_.store(0); }
    void nudge() override {
        nudged_.store(true);
        syscall(SYS_futex, word(), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT32_MAX, nullptr, nullptr, 0);
    }

private:
    uint32_t* word() { return reinterpret_cast<uint32_t*>(&interrupted_); }

    std::atomic<uint32_t> interrupted_{0};
    std::atomic<bool> nudged_{false};
    static_assert(sizeof(interrupted_) == sizeof(uint32_t));
};

// How much the file writer may fall behind before frames are lost, and how often it writes.
constexpr double fileBacklogSeconds = 2;
constexpr auto fileWriteInterval = std::chrono::milliseconds(20);

} // namespace

std::shared_ptr<SinkClock> monotonicSinkClock() {
    return std::make_shared<MonotonicSinkClock>();
}

std::shared_ptr<CaptureSink> CaptureSink::toMemory(double maxSeconds,
                                                   std::shared_ptr<SinkClock> clock) {
    return std::shared_ptr<CaptureSink>(new CaptureSink(std::move(clock), maxSeconds, nullptr));
}

std::shared_ptr<CaptureSink> CaptureSink::toWavFile(const std::string& path, std::string& error) {
    auto file = std::make_unique<WavWriter>();
    if (!file->create(path, error))
        return nullptr;
    return std::shared_ptr<CaptureSink>(new CaptureSink(monotonicSinkClock(), 0, std::move(file)));
}

CaptureSink::CaptureSink(std::shared_ptr<SinkClock> clock, double maxSeconds,
                         std::unique_ptr<WavWriter> file)
    : clock_(std::move(clock)), maxSeconds_(maxSeconds), file_(std::move(file)) {}

CaptureSink::~CaptureSink() {
    close();
}

std::optional<std::string> CaptureSink::open(double rate, const DevicePeriods& periods,
                                             MainMixer& mixer) {
    std::lock_guard lock(mutex_);
    if (renderThread_.joinable())
        return std::string("The capture sink is already playing.");
    double first = rate_.load();
    if (first != 0 && first != rate)
        return "The capture sink records at " + std::to_string(std::lround(first)) + " Hz, not " +
               std::to_string(std::lround(rate)) + " Hz.";
    if (first == 0) {
        rate_.store(rate);
        if (file_) {
            file_->setRate(static_cast<uint32_t>(std::lround(rate)));
            toFile_ = std::make_unique<SpscRing<float>>(
                static_cast<size_t>(rate * 2 * fileBacklogSeconds));
        } else {
            memory_.resize(2 * static_cast<size_t>(maxSeconds_ * rate));
        }
    }
    // The steady period throughout: a start begins a period at once (playbackBegan()).
    periodFrames_.store(periods.steady);
    period_.assign(2 * size_t{periods.steady}, 0.0f);
    mixer_ = &mixer;
    quit_.store(false);
    writerQuit_.store(false);
    began_.store(false);
    clock_->resume();
    renderThread_ = std::thread([this] { render(); });
    if (file_)
        writerThread_ = std::thread([this] { writeFile(); });
    return std::nullopt;
}

void CaptureSink::close() {
    std::lock_guard lock(mutex_);
    if (!renderThread_.joinable())
        return;
    quit_.store(true);
    clock_->interrupt();
    renderThread_.join();
    if (writerThread_.joinable()) {
        writerQuit_.store(true);
        writerThread_.join();
    }
    mixer_ = nullptr;
}

// The real-time path: no lock, no allocation, nothing that blocks but the pacing sleep.
void CaptureSink::render() {
    pthread_setname_np(pthread_self(), "qm.capture");
    const uint32_t frames = periodFrames_.load();
    const double rate = rate_.load();
    PeriodPacer pacer(rate, frames, clock_->now());
    while (!quit_.load()) {
        int64_t due = pacer.deadline();
        clock_->sleepUntil(due);
        if (quit_.load())
            break;
        if (began_.exchange(false) &&
            std::all_of(period_.begin(), period_.end(), [](float s) { return s == 0.0f; })) {
            // Silence is all that played: a new timeline from now loses nothing audible.
            pacer = PeriodPacer(rate, frames, clock_->now());
            due = pacer.deadline();
        }
        if (clock_->now() < due)
            continue; // woken early for a start that found the output playing
        RenderPass pass;
        pass.out = period_.data();
        pass.frames = frames;
        pass.rate = rate;
        // Late wake-ups count: a buffer plays when it is really rendered, not before.
        pass.playNs = std::max(due, clock_->now());
        pass.playouts = &playouts_;
        if (mixer_->render(pass))
            underrunPeriods_.fetch_add(1);
        record(period_.data(), frames);
        framesRendered_.fetch_add(frames);
        if (pacer.advance(clock_->now()))
            stalls_.fetch_add(1);
    }
}

void CaptureSink::playbackBegan() {
    began_.store(true);
    clock_->nudge();
}

void CaptureSink::record(const float* frames, uint32_t count) {
    size_t kept = 0;
    if (file_) {
        kept = toFile_->write(frames, 2 * size_t{count}) / 2;
    } else {
        size_t at = recordedFrames_.load(std::memory_order_relaxed);
        kept = std::min<size_t>(count, memory_.size() / 2 - at);
        std::memcpy(memory_.data() + 2 * at, frames, 2 * kept * sizeof(float));
        recordedFrames_.store(at + kept, std::memory_order_release);
    }
    if (kept < count)
        framesLost_.fetch_add(count - kept);
}

void CaptureSink::writeFile() {
    std::vector<float> chunk(4096);
    for (;;) {
        bool last = writerQuit_.load();
        while (size_t n = toFile_->read(chunk.data(), chunk.size()))
            file_->append(chunk.data(), n / 2);
        if (last)
            break;
        std::this_thread::sleep_for(fileWriteInterval);
    }
    file_->finish();
}

std::vector<float> CaptureSink::recorded() const {
    std::lock_guard lock(mutex_);
    size_t frames = recordedFrames_.load(std::memory_order_acquire);
    return {memory_.begin(), memory_.begin() + static_cast<ptrdiff_t>(2 * frames)};
}

std::vector<Playout> CaptureSink::takePlayouts() {
    std::vector<Playout> out;
    Playout p;
    while (playouts_.pop(p))
        out.push_back(p);
    return out;
}

} // namespace qm
