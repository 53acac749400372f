// The Linux audio engine: its lock-free rings, the capture sink's pacing, player nodes
// rendered into a capture sink on a hand-driven clock, formats, buffers and the SDL device.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "Audio/CaptureSink.h"
#include "Audio/LinuxAudio.h"
#include "Audio/MixerEngine.h"
#include "Audio/PeriodPacer.h"
#include "Audio/SpscRing.h"

namespace qm {
namespace {

// Polls once a millisecond for at most ten seconds. The condition is tested before the time, so
// one that already holds costs no sleep, and one that came true during the last sleep still
// counts. A timeout only returns false; the caller decides whether that fails the test.
template <typename Condition> bool eventually(Condition condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- rings ---

TEST(SpscRing, KeepsOrderAcrossWrapAndRefusesWhenFull) {
    // The asked capacity is rounded up to a power of two, here from 5 to 8.
    SpscRing<int> ring(5);
    EXPECT_EQ(ring.capacity(), 8u);
    int next = 0, expected = 0;
    // Each round fills the ring to 8 and takes 5 out, so 3 stay behind and the positions pass the
    // end of the storage at a different slot each time. The first round pushes 8 values and the
    // other four push 5 each, 28 in all.
    for (int round = 0; round < 5; ++round) {
        // A refused push leaves `next` as it is, so the same value is offered again in the next
        // round. A value lost or stored twice would break the count kept in `expected`.
        while (ring.push(next))
            ++next;
        EXPECT_EQ(ring.size(), 8u);
        int value = -1;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(ring.pop(value));
            EXPECT_EQ(value, expected++);
        }
    }
    int value = -1;
    while (ring.pop(value))
        EXPECT_EQ(value, expected++);
    EXPECT_EQ(expected, next);
    EXPECT_EQ(ring.front(), nullptr);
}

TEST(SpscRing, BulkWriteTakesWhatFitsAndReadGivesWhatIsThere) {
    SpscRing<float> ring(4);
    float in[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ring.write(in, 6), 4u);
    float out[6] = {};
    EXPECT_EQ(ring.read(out, 3), 3u);
    // One value is left and three slots are free, so this write of two fits but has to wrap round
    // the end of the four slots.
    EXPECT_EQ(ring.write(in + 4, 2), 2u);
    // Asks for more than is there: only 4, 5 and 6 are left, which is also all that `out` still
    // has room for.
    EXPECT_EQ(ring.read(out + 3, 6), 3u);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(SpscRing, OneProducerOneConsumerSeeEveryValueInOrder) {
    SpscRing<uint64_t> ring(64);
    constexpr uint64_t count = 200000;
    std::thread producer([&] {
        // The counter moves on only after a successful push, so a full ring makes the producer
        // retry the same value. Values start at 1, which keeps the consumer's initial 0 from
        // passing for a received one.
        for (uint64_t i = 1; i <= count;)
            if (ring.push(i))
                ++i;
    });
    uint64_t expected = 1, value = 0;
    while (expected <= count) {
        if (ring.pop(value)) {
            ASSERT_EQ(value, expected);
            ++expected;
        }
    }
    producer.join();
}

// --- pacing ---

struct PacerCase {
    double rate;
    uint32_t frames;
    uint64_t periods;
    // Time from the start to the deadline after `periods` periods, with the fraction of a
    // nanosecond dropped: 3 * 256 frames at 44100 Hz are 17'414'965.98 ns, so 17'414'965 is
    // expected.
    int64_t elapsedNs;
};

// The text also becomes the name of the test case, so it holds only letters and digits and has to
// differ between the cases of the suite.
void PrintTo(const PacerCase& c, std::ostream* out) {
    *out << static_cast<int>(c.rate) << "Hz" << c.periods << "periods";
}

class PeriodPacerDrift : public testing::TestWithParam<PacerCase> {};

TEST_P(PeriodPacerDrift, DeadlinesFollowTheFrameCountExactly) {
    const PacerCase c = GetParam();
    // An odd, nonzero start shows up a deadline that is counted from zero or rounded to some
    // coarser unit.
    const int64_t start = 7'000'000'123;
    PeriodPacer pacer(c.rate, c.frames, start);
    // Each advance happens exactly on time, so none may report a restart. Adding up a rounded
    // period would drift: at 44100 Hz a period is 5'804'988.66 ns, and dropping the fraction each
    // time would lose 29'200 ns over the 44100 periods of the second case.
    for (uint64_t i = 0; i < c.periods; ++i)
        ASSERT_FALSE(pacer.advance(pacer.deadline()));
    EXPECT_EQ(pacer.deadline() - start, c.elapsedNs);
}

INSTANTIATE_TEST_SUITE_P(Rates, PeriodPacerDrift,
                         testing::Values(PacerCase{48000, 256, 187500, 1'000'000'000'000},
                                         PacerCase{44100, 256, 44100, 256'000'000'000},
                                         PacerCase{44100, 256, 3, 17'414'965},
                                         PacerCase{96000, 512, 1, 5'333'333}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST(PeriodPacer, CatchesUpAFewLatePeriodsButRestartsAfterAStall) {
    PeriodPacer pacer(48000, 480, 0); // 10 ms periods
    // The first deadline is the start, 0, so this call is three and a half periods late. The
    // deadline still moves by one period only, which lets the late periods follow one another
    // without a wait until the pacer has caught up.
    EXPECT_FALSE(pacer.advance(35'000'000));
    EXPECT_EQ(pacer.deadline(), 10'000'000);
    EXPECT_FALSE(pacer.advance(35'000'000));
    EXPECT_EQ(pacer.deadline(), 20'000'000);

    // The deadline was 20 ms, so this is 480 ms late. The pacer gives up the 48 missed periods,
    // returns true and takes the present time as the new deadline; later periods are counted from
    // there.
    EXPECT_TRUE(pacer.advance(500'000'000));
    EXPECT_EQ(pacer.deadline(), 500'000'000);
    EXPECT_FALSE(pacer.advance(500'000'000));
    EXPECT_EQ(pacer.deadline(), 510'000'000);
}

struct SaturationCase {
    const char* name;
    double rate;
    int64_t startNs;
};

void PrintTo(const SaturationCase& c, std::ostream* out) {
    *out << c.name;
}

class PeriodPacerSaturation : public testing::TestWithParam<SaturationCase> {};

// Rates no stream should have still give deadlines in range: far ones never come, and none
// is due over and over (which would spin the render thread).
TEST_P(PeriodPacerSaturation, DeadlinesBeyondTheClockNeverComeAndNothingSpins) {
    // The largest time a deadline can hold stands for one that is never due.
    constexpr int64_t never = std::numeric_limits<int64_t>::max();
    const SaturationCase c = GetParam();
    PeriodPacer pacer(c.rate, 32, c.startNs);
    // The first deadline is the start itself, whatever the rate; the rate matters only from the
    // first advance on.
    EXPECT_EQ(pacer.deadline(), c.startNs);
    // For example, 32 frames at 1e-9 Hz last 3.2e19 ns, more than the 9.2e18 an int64_t can hold,
    // so the next deadline has to stop at the maximum instead of wrapping to a time in the past.
    EXPECT_FALSE(pacer.advance(c.startNs + 1'000'000));
    EXPECT_EQ(pacer.deadline(), never);
    EXPECT_FALSE(pacer.advance(never - 1));
    EXPECT_EQ(pacer.deadline(), never);
}

// The cases carry names of their own because their rates can't be turned into any: converting NaN
// to an integer is undefined, and the tiny rates would all become 0.
INSTANTIATE_TEST_SUITE_P(
    Rates, PeriodPacerSaturation,
    testing::Values(SaturationCase{"Nanohertz", 1e-9, 7'000'000'123},
                    SaturationCase{"Tiny", 1e-300, 0}, SaturationCase{"Zero", 0, 5},
                    SaturationCase{"Negative", -48000, 5},
                    SaturationCase{"NotANumber", std::nan(""), 5},
                    SaturationCase{"OneHertzNearTheEnd", 1,
                                   std::numeric_limits<int64_t>::max() - 1'000'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

// The slow side of the saturation cases: 32 frames at 1 Hz last 32 s, which is in range and so
// must be kept to the nanosecond, on top of the start at 100.
TEST(PeriodPacer, OneHertzIsSlowButExact) {
    PeriodPacer pacer(1, 32, 100);
    EXPECT_FALSE(pacer.advance(100));
    EXPECT_EQ(pacer.deadline(), 32'000'000'100);
}

struct PeriodCase {
    double rate;
    double seconds;
    uint32_t preferred;
    uint32_t steady;
    uint32_t serverSteady;
};

void PrintTo(const PeriodCase& c, std::ostream* out) {
    *out << static_cast<int>(c.rate) << "HzFor" << static_cast<int>(c.seconds * 1000) << "ms";
}

class EnginePeriods : public testing::TestWithParam<PeriodCase> {};

// The expected values are durations in frames rounded to the nearest power of two, which may lie
// on either side: 5 ms at 8000 Hz are 40 frames and give 32, while 50 ms are 400 frames and give
// 512. At 384000 Hz the values end at 8192, although 50 ms would be 19200 frames.
TEST_P(EnginePeriods, ArePowersOfTwoNearThePreferredAndTheSteadyDurations) {
    DevicePeriods periods = MixerEngine::periods(GetParam().rate, GetParam().seconds);
    EXPECT_EQ(periods.preferred, GetParam().preferred);
    EXPECT_EQ(periods.steady, GetParam().steady);
    EXPECT_EQ(periods.serverSteady, GetParam().serverSteady);
}

INSTANTIATE_TEST_SUITE_P(
    Durations, EnginePeriods,
    // The steady period is at least 40 ms and a sound server's at least 20 ms, however short
    // the duration asked; neither is shorter than the preferred one.
    testing::Values(
        PeriodCase{48000, 0.005, 256, 2048, 1024}, PeriodCase{44100, 0.005, 256, 2048, 1024},
        PeriodCase{96000, 0.005, 512, 4096, 2048}, PeriodCase{8000, 0.005, 32, 256, 128},
        PeriodCase{48000, 0.02, 1024, 2048, 1024}, PeriodCase{48000, 0.04, 2048, 2048, 2048},
        // All at most 50 ms, however long the duration asked.
        PeriodCase{48000, 1, 2048, 2048, 2048}, PeriodCase{8000, 1, 512, 512, 512},
        PeriodCase{384000, 1, 8192, 8192, 8192}),
    [](const auto& info) { return ::testing::PrintToString(info.param); });

// --- formats and buffers ---

TEST(LinuxAudioSystem, RefusesFormatsAndBuffersItCannotPlay) {
    auto audio = makeLinuxAudioSystem();
    // 7999 and 384001 lie one step outside the accepted range, whose two ends are accepted below.
    // NaN needs its own case because it compares false with both limits, so a check for "too low
    // or too high" alone would let it through.
    for (double rate : {0.0, -48000.0, std::nan(""), HUGE_VAL, 384001.0, 1.0, 1e-9, 7999.0})
        EXPECT_FALSE(audio->makeFormat(rate, 2)) << rate;
    for (uint32_t channels : {0u, 3u})
        EXPECT_FALSE(audio->makeFormat(48000, channels)) << channels;
    EXPECT_EQ(audio->makeFormat(384000, 2), (AudioFormat{384000, 2}));
    EXPECT_EQ(audio->makeFormat(8000, 1), (AudioFormat{8000, 1}));
    auto format = audio->makeFormat(44100, 2).value();

    // A buffer needs at least one frame and a size that can be held: 2^31 frames of stereo floats
    // would take 16 GiB. The third case builds its format by hand, past makeFormat, so makeBuffer
    // has to check the format itself.
    EXPECT_EQ(audio->makeBuffer(format, 0), nullptr);
    EXPECT_EQ(audio->makeBuffer(format, 1u << 31), nullptr);
    EXPECT_EQ(audio->makeBuffer(AudioFormat{0, 2}, 480), nullptr);
    auto buffer = audio->makeBuffer(format, 480);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->frameCapacity(), 480u);

    EXPECT_TRUE(audio->session().setPreferredIOBufferDuration(0.005));
    EXPECT_FALSE(audio->session().setPreferredIOBufferDuration(0));
    EXPECT_TRUE(audio->session().setActive(false, true));
}

// --- nodes rendered into a capture sink on a hand-driven clock ---

// The sink's render thread may only go as far as the test allows.
class HandClock final : public SinkClock {
public:
    int64_t now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Blocks the render thread until the limit reaches its deadline or the clock is interrupted.
    // Time then moves to the deadline and not to the limit, so it doesn't depend on how far ahead
    // the test allowed. The maximum keeps it from running backwards for a deadline already past,
    // and an interrupted sleep leaves it unchanged.
    void sleepUntil(int64_t ns) override {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return interrupted_ || ns <= limit_; });
        if (!interrupted_)
            now_ = std::max(now_, ns);
    }
    // The flag stays set until resume(), so an interruption that arrives between two sleeps isn't
    // lost: the next sleep returns at once.
    void interrupt() override {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        wake_.notify_all();
    }
    // Nobody has to be woken here, since clearing the flag can't end a wait.
    void resume() override {
        std::lock_guard lock(mutex_);
        interrupted_ = false;
    }
    void allow(int64_t ns) {
        std::lock_guard lock(mutex_);
        limit_ = ns;
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int64_t now_ = 0;
    // Below zero, so that even the first period, due at time 0, waits until the test allows it.
    int64_t limit_ = -1;
    bool interrupted_ = false;
};

constexpr double rate = 48000;
// What the engine opens the sink with at the app's 5 ms I/O buffer.
constexpr uint32_t period = 2048;

// Each test starts with a running engine and one attached node that has nothing to play. The
// render thread is held by the hand clock, so what a test does between two calls of
// renderPeriods() takes effect at a known period boundary.
class NodeRendering : public testing::Test {
protected:
    void SetUp() override {
        engine = audio->makeEngine();
        node = audio->makePlayerNode();
        engine->attach(node);
        engine->connectToMainMixer(node, format);
        ASSERT_EQ(engine->start(), std::nullopt);
    }
    // The sink's render thread may be waiting on the clock, which never gets there by itself:
    // closing the sink has to interrupt it.
    void TearDown() override { engine->stop(); }

    // Lets the sink render through period `count - 1` and waits until it has.
    void renderPeriods(uint64_t count) {
        // `count` is the total since the clock began, not a number of further periods, and must be
        // at least 1. Period n, counted from 0, is due at n * 42.67 ms: a count of 2 allows
        // 42'666'667 ns, enough for period 1 but not for period 2 at 85.3 ms. Rounding up keeps
        // the limit from falling just short of the deadline.
        clock->allow(static_cast<int64_t>(std::ceil((count - 1) * period * 1e9 / rate)));
        ASSERT_TRUE(eventually([&] { return sink->framesRendered() >= count * period; }));
    }

    // Every frame of a ramp has its own value and the right channel is the left one negated, so a
    // lost, repeated or shifted frame and swapped channels all show in the recording.
    std::shared_ptr<PcmBuffer> ramp(uint32_t frames, float from) {
        auto buffer = audio->makeBuffer(format, frames);
        buffer->setFrameLength(frames);
        for (uint32_t i = 0; i < frames; ++i) {
            buffer->floatChannelData(0)[i] = from + i;
            buffer->floatChannelData(1)[i] = -(from + i);
        }
        return buffer;
    }

    // The completion runs on a thread other than the test's in many cases, hence the lock around
    // the list.
    void schedule(const std::shared_ptr<PcmBuffer>& buffer, int id) {
        node->scheduleBuffer(buffer, [this, id] {
            std::lock_guard lock(mutex);
            completed.push_back(id);
        });
    }

    std::vector<int> completions() {
        std::lock_guard lock(mutex);
        return completed;
    }

    // Waits for at least `n` completions. To find one too many, a test has to compare the whole
    // list afterwards.
    bool completedCount(size_t n) {
        return eventually([&] { return completions().size() >= n; });
    }

    // Declared first so that they outlive the node, whose completions write them.
    std::mutex mutex;
    std::vector<int> completed;
    // The order of these members matters: each initializer uses one declared before it, the clock
    // for the sink and the sink for the audio system. They are destroyed in reverse, the node and
    // engine first.
    std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
    std::shared_ptr<CaptureSink> sink = CaptureSink::toMemory(10, clock);
    std::unique_ptr<AudioSystem> audio = makeLinuxAudioSystem({sink});
    AudioFormat format{rate, 2};
    std::shared_ptr<AudioEngine> engine;
    std::shared_ptr<AudioPlayerNode> node;
};

TEST_F(NodeRendering, PlaysBuffersInOrderAcrossPeriodsScaledByVolume) {
    const uint32_t lengths[] = {100, 300, 50};
    for (int i = 0; i < 3; ++i)
        schedule(ramp(lengths[i], 1000.0f * (i + 1)), i);
    // Set after the buffers were scheduled and still expected in their samples, so the volume
    // applies when they are rendered.
    node->setVolume(0.5f);
    renderPeriods(2); // not playing yet: silence
    node->play();
    renderPeriods(6);
    ASSERT_TRUE(completedCount(3));
    EXPECT_EQ(completions(), (std::vector<int>{0, 1, 2}));

    std::vector<float> played = sink->recorded();
    ASSERT_GE(played.size(), 2u * 6 * period);
    // An index into interleaved stereo samples: two channels times the two silent periods. The
    // render thread is waiting for the third period when play() is called, so the first buffer
    // starts exactly at its beginning.
    size_t at = 2 * 2 * period;
    for (size_t i = 0; i < at; ++i)
        ASSERT_EQ(played[i], 0.0f) << i;
    for (int b = 0; b < 3; ++b) {
        for (uint32_t i = 0; i < lengths[b]; ++i, at += 2) {
            ASSERT_EQ(played[at], 0.5f * (1000.0f * (b + 1) + i)) << b << " " << i;
            ASSERT_EQ(played[at + 1], -0.5f * (1000.0f * (b + 1) + i)) << b << " " << i;
        }
    }
    EXPECT_EQ(played[at], 0.0f);

    auto playouts = sink->takePlayouts();
    ASSERT_EQ(playouts.size(), 3u);
    int64_t first = playouts[0].playNs;
    // The first buffer starts after 4096 frames, at 85'333'333 ns; the others follow 100 and 400
    // frames later. One nanosecond of tolerance covers the rounding.
    EXPECT_NEAR(first, 2 * period * 1e9 / rate, 1);
    EXPECT_NEAR(playouts[1].playNs - first, 100 * 1e9 / rate, 1);
    EXPECT_NEAR(playouts[2].playNs - first, 400 * 1e9 / rate, 1);
    EXPECT_EQ(playouts[1].frames, 300u);
    // The playout record holds the buffer's own first sample, before the volume: the recording has
    // 1500 at this place.
    EXPECT_EQ(playouts[2].firstLeft, 3000.0f);
}

TEST_F(NodeRendering, CountsThePeriodsInWhichAPlayingNodeRanDry) {
    schedule(ramp(period * 2, 1), 0);
    node->play();
    renderPeriods(2);
    EXPECT_EQ(sink->underrunPeriods(), 0u);
    // The buffer covered periods 0 and 1 exactly, which is no underrun; periods 2 to 4 find the
    // node playing with nothing queued.
    renderPeriods(5);
    EXPECT_EQ(sink->underrunPeriods(), 3u);
}

TEST_F(NodeRendering, StopThrowsAwayWhatIsQueuedInOrderAndLaterBuffersStillPlay) {
    // Three and a third of them fill two periods.
    constexpr uint32_t part = period * 3 / 5;
    for (int i = 0; i < 4; ++i)
        schedule(ramp(part, 1 + i), i);
    node->play();
    renderPeriods(2); // buffers 0 to 2 played out, buffer 3 part played
    EXPECT_EQ(node->playedFrames(), 3 * part) << "only whole buffers count";
    node->stop();
    // The count returns to zero in stop() itself, before the render thread has run again.
    EXPECT_EQ(node->playedFrames(), 0u);
    renderPeriods(3); // the render thread lets go of them in its next period
    ASSERT_TRUE(completedCount(4));
    EXPECT_EQ(completions(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(node->playedFrames(), 0u) << "what stop() threw away never counts";

    schedule(ramp(period, 500), 4);
    node->play();
    renderPeriods(5);
    ASSERT_TRUE(completedCount(5));
    std::vector<float> played = sink->recorded();
    EXPECT_EQ(played[2 * 2 * period], 0.0f) << "nothing plays after stop()";
    // Period 2 was rendered after stop() and is silent, so the new buffer begins with period 3. It
    // fills that period and ends on 500 + 2047 = 2547.
    EXPECT_EQ(played[2 * 3 * period], 500.0f);
    EXPECT_EQ(played[2 * 4 * period - 2], 500.0f + period - 1);
    EXPECT_EQ(node->playedFrames(), period);
    EXPECT_EQ(played[2 * 4 * period], 0.0f) << "nothing of the stopped buffers is left";
}

TEST_F(NodeRendering, StopOfANodeOffTheRunningEngineCompletesItsBuffersAtOnce) {
    // With the engine stopped no render thread is left to hand the buffers back, so the node's
    // stop() has to complete them. TearDown() stops the engine a second time, which must do no
    // harm.
    engine->stop();
    for (int i = 0; i < 3; ++i)
        schedule(ramp(10, 1), i);
    node->play();
    node->stop();
    ASSERT_TRUE(completedCount(3));
    EXPECT_EQ(completions(), (std::vector<int>{0, 1, 2}));
}

TEST_F(NodeRendering, MoreBuffersThanTheRingHoldsAllPlayInOrder) {
    const int count = 700;
    for (int i = 0; i < count; ++i)
        schedule(ramp(1, static_cast<float>(i + 1)), i);
    node->play();
    // The ring holds fewer than `count`; the rest follow as earlier ones complete. The
    // completion thread moves them into the ring: the next period is rendered once it has
    // collected what the last one played, however slowly it runs beside the hand clock.
    for (uint64_t periods = 1; completions().size() < count && periods < 2000; ++periods) {
        // Taken before the period is rendered, so that completions arriving while it renders count
        // as progress too.
        size_t before = completions().size();
        renderPeriods(periods);
        eventually([&] { return completions().size() > before; });
    }
    ASSERT_TRUE(completedCount(count));
    std::vector<int> order = completions();
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(order[i], i);
    std::vector<float> lefts;
    std::vector<float> played = sink->recorded();
    // A period may run dry before the ring is refilled, which leaves silence between the buffers.
    // The samples start at 1, so each zero is such a gap and can be skipped.
    for (size_t i = 0; i < played.size(); i += 2)
        if (played[i] != 0)
            lefts.push_back(played[i]);
    ASSERT_EQ(lefts.size(), size_t{count});
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(lefts[i], static_cast<float>(i + 1));
}

TEST_F(NodeRendering, BuffersScheduledWhileOthersPlayCompleteOnceInOrderAlsoWhenSchedulingStops) {
    const int count = 40;
    node->play();
    // Each buffer is one period long; finished ones are collected by the next schedule or
    // by the completion thread, whichever comes first.
    for (int i = 0; i < count; ++i) {
        schedule(ramp(period, static_cast<float>(i + 1)), i);
        renderPeriods(i + 1);
    }
    for (int i = count; i < count + 4; ++i)
        schedule(ramp(period, static_cast<float>(i + 1)), i);
    // Nothing more is scheduled: the last ones still complete.
    renderPeriods(count + 5);
    ASSERT_TRUE(completedCount(count + 4));
    std::vector<int> order = completions();
    // The wait above is satisfied by too many completions as well. The exact size shows that no
    // buffer was collected twice, once by a schedule and once by the completion thread.
    ASSERT_EQ(order.size(), size_t{count + 4});
    for (int i = 0; i < count + 4; ++i)
        ASSERT_EQ(order[i], i);
}

TEST_F(NodeRendering, ACompletionMayScheduleTheNextBufferOnTheSameNode) {
    node->scheduleBuffer(ramp(period, 1), [this] {
        // Done before the lock is taken: scheduling may collect other finished buffers and run
        // their completions on this thread, and those lock the same mutex, which isn't recursive.
        schedule(ramp(period, 2), 1);
        std::lock_guard lock(mutex);
        completed.push_back(0);
    });
    schedule(ramp(period, 3), 2);
    node->play();
    renderPeriods(2);
    // The callback records 0 only after it has scheduled buffer 1, so once 0 is seen, buffer 3 is
    // sure to be queued behind buffer 1. Buffer 2 was queued from the start and plays before both.
    ASSERT_TRUE(completedCount(1));
    schedule(ramp(period, 4), 3);
    renderPeriods(5);
    ASSERT_TRUE(completedCount(4));
    EXPECT_EQ(completions(), (std::vector<int>{0, 2, 1, 3}));
    std::vector<float> played = sink->recorded();
    const float firsts[] = {1, 3, 2, 4};
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(played[2 * b * period], firsts[b]) << b;
}

TEST_F(NodeRendering, MixerSumsPlayingNodesAndIgnoresStoppedOnes) {
    auto second = audio->makePlayerNode();
    auto third = audio->makePlayerNode();
    for (auto& n : {second, third}) {
        engine->attach(n);
        engine->connectToMainMixer(n, format);
    }
    node->scheduleBuffer(ramp(period, 1), nullptr);
    second->scheduleBuffer(ramp(period, 10), nullptr);
    second->setVolume(0.25f);
    third->scheduleBuffer(ramp(period, 100), nullptr); // never told to play
    node->play();
    second->play();
    renderPeriods(1);
    std::vector<float> played = sink->recorded();
    // The volume scales only its own node: 1 + 0.25 * 10 = 3.5. The next check takes the right
    // channel of frame 7, -(8 + 0.25 * 17) = -12.25.
    EXPECT_EQ(played[0], 1.0f + 0.25f * 10.0f);
    EXPECT_EQ(played[2 * 7 + 1], -(8.0f + 0.25f * 17.0f));
}

// Two nodes whose buffers end at different frames of the second period, either one first:
// each frame holds the sum of what played in it and nothing of the period before (which was
// loud), and the frames after both are silence, +0 to the bit.
TEST_F(NodeRendering, MixerSumsNodesEndingAtDifferentFramesOverNothingOfTheLastPeriod) {
    auto second = audio->makePlayerNode();
    engine->attach(second);
    engine->connectToMainMixer(second, format);
    for (auto [firstEnds, secondEnds] : {std::pair<uint32_t, uint32_t>{300, 100}, {100, 300}}) {
        SCOPED_TRACE(std::to_string(firstEnds) + " and " + std::to_string(secondEnds));
        // The recording's size counts samples, two for each frame, so this is where the second of
        // the two periods about to be rendered begins.
        const size_t base = sink->recorded().size() + 2 * period;
        // Each buffer fills the first period and reaches its own number of frames into the second.
        node->scheduleBuffer(ramp(period + firstEnds, 1), nullptr);
        second->scheduleBuffer(ramp(period + secondEnds, 10000), nullptr);
        node->play();
        second->play();
        // renderPeriods() takes a total, so the periods rendered in the earlier round have to be
        // added.
        renderPeriods(sink->framesRendered() / period + 2);
        const std::vector<float> played = sink->recorded();
        ASSERT_GE(played.size(), base + 2 * period);
        // With ends at 300 and 100, frame 50 holds 2099 + 12098 = 14197, frame 150 only the first
        // node's 2199, and frame 300 silence.
        for (uint32_t i = 0; i < period; ++i) {
            float expected = 0.0f;
            if (i < firstEnds)
                expected += static_cast<float>(period + 1 + i);
            if (i < secondEnds)
                expected += static_cast<float>(period + 10000 + i);
            // Compared as bits because +0 and -0 are equal as floats.
            ASSERT_EQ(std::bit_cast<uint32_t>(played[base + 2 * i]),
                      std::bit_cast<uint32_t>(expected))
                << "frame " << i;
            // Negating an expected zero would give -0, so the silent frames of the right channel
            // name +0 directly.
            ASSERT_EQ(
                std::bit_cast<uint32_t>(played[base + 2 * i + 1]),
                std::bit_cast<uint32_t>(i < std::max(firstEnds, secondEnds) ? -expected : 0.0f))
                << "frame " << i;
        }
    }
}

TEST_F(NodeRendering, StopInterruptsAPeriodTheClockNeverReaches) {
    renderPeriods(1); // the second period is due at a time the clock is never allowed to reach
    std::atomic<bool> stopped{false};
    // stop() runs on a thread of its own because it would block for good if the interruption
    // didn't reach the render thread; the test thread stays free to notice that.
    std::thread stopper([&] {
        engine->stop();
        stopped = true;
    });
    const bool interrupted = eventually([&] { return stopped.load(); });
    if (!interrupted) // let the render thread go, so that the test ends either way
        clock->allow(std::numeric_limits<int64_t>::max());
    stopper.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(sink->framesRendered(), period) << "no period is rendered after the interruption";
}

TEST(MonotonicSinkClock, InterruptEndsASleepAndTheOnesAfterItUntilResumed) {
    auto clock = monotonicSinkClock();
    const int64_t anHourAway = clock->now() + 3600'000'000'000;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock->sleepUntil(anHourAway);
        woke = true;
    });
    // The outcome doesn't depend on this guess: an interruption that comes before the sleep ends
    // it just the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // most likely asleep by now
    clock->interrupt();
    const bool ended = eventually([&] { return woke.load(); });
    sleeper.join(); // an hour at worst, if the interruption were lost
    EXPECT_TRUE(ended);

    clock->sleepUntil(anHourAway); // still interrupted: returns at once
    clock->resume();
    // After resume() a sleep must last its full time again, here 2 ms.
    const int64_t soon = clock->now() + 2'000'000;
    clock->sleepUntil(soon);
    EXPECT_GE(clock->now(), soon);
}

TEST_F(NodeRendering, RefusesToStartWithPlayersOfDifferentRates) {
    engine->stop();
    auto other = audio->makePlayerNode();
    engine->attach(other);
    engine->connectToMainMixer(other, AudioFormat{44100, 2});
    // A refused start returns its reason and leaves the engine stopped but usable: once the odd
    // player is detached, the same engine starts.
    EXPECT_EQ(engine->start(), "The connected players have different sample rates.");
    EXPECT_FALSE(engine->isRunning());
    engine->detach(other);
    EXPECT_FALSE(engine->isAttached(other));
    EXPECT_EQ(engine->start(), std::nullopt);
}

TEST_F(NodeRendering, TheSinkKeepsTheRateItFirstRecordedAt) {
    engine->stop();
    // Connecting the node again replaces its format, so the engine's players agree on 44100 Hz. It
    // is the sink that refuses, since SetUp() already started it at 48000 Hz.
    engine->connectToMainMixer(node, AudioFormat{44100, 2});
    EXPECT_EQ(engine->start(), "The capture sink records at 48000 Hz, not 44100 Hz.");
}

// --- WAV capture with the real clock ---

uint32_t le32(const std::vector<char>& b, size_t at) {
    // Copied rather than read through a pointer because some fields, such as the one at offset 54,
    // aren't aligned to four bytes. The caller makes sure that four bytes are there.
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(CaptureSinkFile, WritesAFloatStereoWavWithAValidHeaderOnStop) {
    std::string path = std::string(QM_TEST_DIR) + "/LinuxAudioTests.wav";
    std::string error;
    auto sink = CaptureSink::toWavFile(path, error);
    ASSERT_NE(sink, nullptr) << error;
    auto audio = makeLinuxAudioSystem({sink});
    auto engine = audio->makeEngine();
    auto node = audio->makePlayerNode();
    AudioFormat format{44100, 2};
    engine->attach(node);
    engine->connectToMainMixer(node, format);
    auto buffer = audio->makeBuffer(format, 441);
    buffer->setFrameLength(441);
    for (uint32_t i = 0; i < 441; ++i) {
        buffer->floatChannelData(0)[i] = 0.25f;
        buffer->floatChannelData(1)[i] = -0.5f;
    }
    std::atomic<bool> done{false};
    node->scheduleBuffer(buffer, [&] { done = true; });
    // Here the node is told to play before the engine runs, the opposite order to the fixture's;
    // the buffer waits for the start.
    node->play();
    ASSERT_EQ(engine->start(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    // The engine is stopped before the file is read: the sizes in the header are checked against a
    // frame count that can no longer grow.
    engine->stop();
    uint64_t frames = sink->framesRendered();

    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(file.size(), 58u);
    EXPECT_EQ(std::string(file.data(), 4), "RIFF");
    // The RIFF size leaves out the tag and the size field itself, 8 bytes.
    EXPECT_EQ(le32(file, 4), file.size() - 8);
    EXPECT_EQ(std::string(file.data() + 8, 8), "WAVEfmt ");
    // Two 16-bit fields are read as one word: the lower half is the format tag at offset 20, the
    // upper half the channel count at 22. The word at 32 is split the same way.
    EXPECT_EQ(le32(file, 20) & 0xffff, 3u); // IEEE float
    EXPECT_EQ(le32(file, 20) >> 16, 2u);    // channels
    EXPECT_EQ(le32(file, 24), 44100u);
    EXPECT_EQ(le32(file, 32) >> 16, 32u); // bits per sample
    EXPECT_EQ(std::string(file.data() + 50, 4), "data");
    // A frame is two channels of four bytes, and the samples begin right after this field, at
    // offset 58.
    EXPECT_EQ(le32(file, 54), frames * 8);
    EXPECT_EQ(file.size(), 58 + frames * 8);
    std::vector<float> samples(frames * 2);
    std::memcpy(samples.data(), file.data() + 58, samples.size() * sizeof(float));
    auto first = std::find(samples.begin(), samples.end(), 0.25f);
    ASSERT_NE(first, samples.end());
    // The count covers both channels, but 0.25 occurs only on the left and silence is 0, so it
    // equals the buffer's 441 frames: none is lost or played twice.
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0.25f), 441);
    EXPECT_EQ(*(first + 1), -0.5f);
}

TEST(CaptureSinkFile, NamesTheFileItCannotCreate) {
    std::string error;
    EXPECT_EQ(CaptureSink::toWavFile("/nonexistent-dir/x.wav", error), nullptr);
    // A match at position 0 means that the message starts with this text; the reason after it
    // comes from the system and is left open.
    EXPECT_EQ(error.rfind("Couldn't create /nonexistent-dir/x.wav: ", 0), 0u) << error;
}

// --- the SDL device ---

struct DriverCase {
    const char* driver;
    bool starts;
};

void PrintTo(const DriverCase& c, std::ostream* out) {
    *out << c.driver;
}

class SdlDevice : public testing::TestWithParam<DriverCase> {};

// On a thread of the test's own that ends before the program does, as the audio queue's
// thread does: whatever SDL keeps for that thread must not outlive it (the sanitizer build's
// leak check sees it at exit).
TEST_P(SdlDevice, StartsOrDescribesWhyNot) {
    std::thread([] {
        // SDL reads this variable when its audio is initialized, so it must be set before the
        // engine starts. It belongs to the whole process, hence its removal right after the start,
        // before any check can end the thread's function early.
        setenv("SDL_AUDIODRIVER", GetParam().driver, 1);
        auto audio = makeLinuxAudioSystem();
        auto engine = audio->makeEngine();
        auto node = audio->makePlayerNode();
        engine->attach(node);
        engine->connectToMainMixer(node, AudioFormat{48000, 2});
        auto error = engine->start();
        unsetenv("SDL_AUDIODRIVER");
        EXPECT_EQ(engine->isRunning(), GetParam().starts);
        if (GetParam().starts) {
            EXPECT_EQ(error, std::nullopt);
            std::atomic<bool> done{false};
            auto buffer = audio->makeBuffer(AudioFormat{48000, 2}, 256);
            buffer->setFrameLength(256);
            node->scheduleBuffer(buffer, [&] { done = true; });
            node->play();
            // The dummy driver plays to no hardware but still consumes the audio, so the buffer
            // completes on a machine without a sound card.
            EXPECT_TRUE(eventually([&] { return done.load(); }));
        } else {
            ASSERT_TRUE(error);
            // The message has to name the driver that was asked for, so that a wrong setting can
            // be recognized.
            EXPECT_NE(error->find(GetParam().driver), std::string::npos) << *error;
        }
        // Also reached when the start was refused: stopping an engine that never ran has to be
        // harmless.
        engine->stop();
        EXPECT_FALSE(engine->isRunning());
    }).join();
}

INSTANTIATE_TEST_SUITE_P(Drivers, SdlDevice,
                         testing::Values(DriverCase{"dummy", true},
                                         DriverCase{"nosuchdriver", false}),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

} // namespace
} // namespace qm
