// The monitor stream end to end in one process: a libsoup server on 127.0.0.1 streams a
// header and known PCM to a real PCMAudio on the Linux backends, which plays into the
// capture sink. What the sink played is compared with what was sent, sample for sample.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ArrivalLog.h"
#include "Audio/CaptureSink.h"
#include "Audio/LinuxAudio.h"
#include "LinuxPlatform.h"
#include "MainLoop.h"
#include "PCMAudio.h"
#include "PcmStreamServer.h"

namespace qm {
namespace {

using testing::StreamStep;

// Plays generated PCM through the whole receiving chain and checks samples, events and timing at
// its end. makePcm builds both the bytes to send and the floats expected from them, and thenClose
// ends the timed steps the server works through. The fixture's PCMAudio gets its sockets through
// an ArrivalLog and plays into a CaptureSink in memory. Its events are posted to the main thread,
// where the test body runs too, so they are read without a lock but appear only while waitFor or a
// similar call turns the main context.
constexpr int64_t chunkNs = 10'000'000;

// The name only labels parameterised cases; the plain tests leave it empty.
struct StreamFormat {
    const char* name;
    double rate;
    int bits;
};

void PrintTo(const StreamFormat& c, std::ostream* out) {
    *out << c.name;
}

// A sample that is never 0 for frame 0, reaches both extremes and otherwise wanders.
int32_t sampleAt(size_t frame, int channel, int bits) {
    const int32_t top = bits == 24 ? 8388607 : 32767;
    // Frame 1 carries the extremes: at 16 bits, -32768 on the left and 32767 on the right.
    if (frame == 1)
        return channel == 0 ? -top - 1 : top;
    uint32_t x = static_cast<uint32_t>(frame * 2654435761u + channel * 40503u + 12345u);
    x ^= x >> 13;
    // The remainder lies in 0 to 2 * top, so the value lies in -top to top: at 16 bits, 0 to 65534
    // becomes -32767 to 32767.
    int32_t value = static_cast<int32_t>(x % (2u * top + 1)) - top;
    // heard() takes the first non-zero sample as the start of the stream, so a silent first frame
    // would shift the whole comparison.
    return frame == 0 && value == 0 ? 1 : value;
}

struct Pcm {
    std::vector<std::string> chunks;
    std::vector<float> floats; // what the player should play, interleaved
};

Pcm makePcm(const StreamFormat& format, size_t chunkCount) {
    // A hundredth of a second, to match chunkNs: 480 frames at 48000, 441 at 44100.
    const size_t framesPerChunk = static_cast<size_t>(format.rate / 100);
    const size_t bytesPerSample = format.bits == 24 ? 3 : 2;
    // Dividing by a power of two is exact for values of this width, which is why the tests can
    // compare floats for equality.
    const float scale = format.bits == 24 ? 1.0f / 8388608.0f : 1.0f / 32768.0f;
    Pcm pcm;
    // Runs on across chunks, so that a lost, repeated or swapped chunk shows up as different
    // samples.
    size_t frame = 0;
    for (size_t c = 0; c < chunkCount; ++c) {
        std::string chunk;
        for (size_t i = 0; i < framesPerChunk; ++i, ++frame) {
            for (int channel = 0; channel < 2; ++channel) {
                int32_t value = sampleAt(frame, channel, format.bits);
                // Lowest byte first: -2 at 16 bits is sent as fe ff. At 24 bits the top byte of
                // the 32-bit value is left out.
                for (size_t b = 0; b < bytesPerSample; ++b)
                    chunk.push_back(
                        static_cast<char>((static_cast<uint32_t>(value) >> (8 * b)) & 0xff));
                pcm.floats.push_back(static_cast<float>(value) * scale);
            }
        }
        pcm.chunks.push_back(std::move(chunk));
    }
    return pcm;
}

std::string headerFor(const StreamFormat& format) {
    return "{\"rate\":" + std::to_string(static_cast<int>(format.rate)) +
           ",\"bits\":" + std::to_string(format.bits) + "}";
}

std::vector<StreamStep> thenClose(std::vector<StreamStep> steps, StreamStep::Kind how) {
    // The ending comes one chunk's time after the last step, so the list must not be empty.
    steps.push_back({how, "", steps.back().atNs + chunkNs});
    return steps;
}

// Turns the main context until `done`, waking it every few milliseconds: what the test waits
// for is often changed by another thread, which does not wake the main loop.
bool waitFor(const std::function<bool()>& done, double seconds = 20) {
    guint ticker = g_timeout_add(
        5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    bool met = mainloop::spinUntil(done, seconds);
    g_source_remove(ticker);
    return met;
}

class AudioStream : public ::testing::Test {
protected:
    void TearDown() override {
        if (pcm) {
            pcm->stop();
            // Waits until nobody else holds the player, because it works on the sink, log and
            // platform that go away with this fixture.
            ASSERT_TRUE(waitFor([&] { return pcm.use_count() == 1; }));
            pcm.reset();
        }
        // Events posted by onEvent hold a pointer to this fixture, so those still pending have to
        // run while it exists.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void start(const std::string& url) {
        pcm = PCMAudio::make(platform);
        // As the page bridge does: every event goes to the main thread first.
        pcm->onEvent = [this](const PCMAudio::Event& event) {
            // Read when the event is raised, not when the main thread gets to it: an event raised
            // before the stop but delivered after it is not counted as late.
            bool late = stopped.load();
            platform.main.async([this, event, late] {
                events.push_back(event);
                eventsAfterStop += late;
            });
        };
        pcm->start(Url::parse(url).value());
    }

    std::vector<std::string> names(bool withStatus = false) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (withStatus || e["event"] != "status")
                out.push_back(e["event"]);
        return out;
    }

    // The events but status ones, once there are at least as many as EXPECTED has (a closing
    // stream's events come one after another, and the test may be woken by the first).
    std::vector<std::string> namesOnceThere(const std::vector<std::string>& expected) {
        // A timeout is not reported here; the caller's comparison then fails and shows the names
        // that did come.
        waitFor([&] { return names().size() >= expected.size(); });
        return names();
    }

    bool closedSeen() const {
        return std::any_of(events.begin(), events.end(),
                           [](const auto& e) { return e["event"] == "closed"; });
    }

    // Waits until the stream has closed and everything queued has been played out.
    bool playedOut() {
        // An empty queue alone would also be true before the first chunk came, hence the closed
        // event as well.
        return waitFor([&] { return closedSeen() && pcm->queuedFrames() <= 0; });
    }

    // What the sink played from its first non-silent frame on.
    std::vector<float> heard() const {
        std::vector<float> all = sink->recorded();
        size_t first = 0;
        while (first < all.size() && all[first] == 0.0f)
            ++first;
        // Back to the left sample of the frame: if only the right one is non-zero, the search
        // stops at an odd index such as 961, and 960 keeps the channels in step.
        first -= first % 2;
        return {all.begin() + static_cast<ptrdiff_t>(first), all.end()};
    }

    // The closed event can reach the main thread before the last chunks are scheduled (they
    // are handled on the player's own queue), so the sink is given until it has heard as much
    // as was sent.
    void expectHeard(const std::vector<float>& expected) const {
        // Asks for at least as many samples, not exactly as many, since the sink may record
        // silence after the stream.
        waitFor([&] { return heard().size() >= expected.size(); });
        std::vector<float> played = heard();
        ASSERT_GE(played.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(played[i], expected[i]) << "sample " << i << " of " << expected.size();
    }

    LinuxPlatform linux;
    std::shared_ptr<CaptureSink> sink = CaptureSink::toMemory(30);
    std::unique_ptr<AudioSystem> audio = makeLinuxAudioSystem({sink});
    testing::ArrivalLog arrivals{linux.platform().webSockets};
    // Keeps the Linux platform but swaps in the log and the capturing audio system. It points to
    // both, so they are declared before it and destroyed after it.
    Platform platform = linux.platform().with({.webSockets = &arrivals, .audio = audio.get()});
    std::shared_ptr<PCMAudio> pcm;
    std::vector<PCMAudio::Event> events; // main thread
    int eventsAfterStop = 0;
    // Atomic because onEvent may read it on another thread than the one that runs the test.
    std::atomic<bool> stopped{false};
};

class AudioStreamFormats : public AudioStream,
                           public ::testing::WithParamInterface<StreamFormat> {};

TEST_P(AudioStreamFormats, PlaysWhatWasSentSampleForSampleAfterAHundredMillisecondsQueued) {
    const StreamFormat format = GetParam();
    const size_t chunkCount = 60;
    Pcm sent = makePcm(format, chunkCount);
    testing::PcmStreamServer server(thenClose(
        testing::pacedStream(headerFor(format), sent.chunks, chunkNs), StreamStep::Kind::close));
    ASSERT_TRUE(server.listening());
    start(server.url());
    ASSERT_TRUE(playedOut());

    expectHeard(sent.floats);
    std::vector<float> played = heard();
    // After the last sent sample there may only be silence, so nothing was played twice or left
    // over in a buffer.
    EXPECT_TRUE(std::all_of(played.begin() + static_cast<ptrdiff_t>(sent.floats.size()),
                            played.end(), [](float s) { return s == 0.0f; }));

    std::vector<Playout> playouts = sink->takePlayouts();
    std::vector<testing::Arrival> arrived = arrivals.arrivals();
    ASSERT_EQ(arrived.size(), chunkCount);
    ASSERT_EQ(playouts.size(), chunkCount) << "no chunk was dropped";
    // Index 9 is the tenth chunk, and ten chunks of 10 ms make the 100 ms. Both times have to come
    // from the same clock for this to mean anything.
    EXPECT_GT(playouts[0].playNs, arrived[9].atNs) << "played before 100 ms had arrived";
    EXPECT_EQ(playouts[0].firstLeft, sent.floats[0]);

    // A close by the server gives two closed events: one for the close itself, then one with an
    // error for the receive that fails after it.
    const std::vector<std::string> expectedEvents{"open", "header", "closed", "closed"};
    EXPECT_EQ(namesOnceThere(expectedEvents), expectedEvents);
    EXPECT_EQ(events[1]["rate"], format.rate);
    EXPECT_EQ(events[1]["bits"], format.bits);
    auto closing = std::find_if(events.begin(), events.end(),
                                [](const auto& e) { return e["event"] == "closed"; });
    EXPECT_FALSE(closing->contains("error")) << "the server's close comes first";
    auto failed = std::find_if(closing + 1, events.end(),
                               [](const auto& e) { return e["event"] == "closed"; });
    ASSERT_NE(failed, events.end());
    EXPECT_EQ((*failed)["error"], "The audio stream stopped.");
}

INSTANTIATE_TEST_SUITE_P(Widths, AudioStreamFormats,
                         ::testing::Values(StreamFormat{"Bits16At48000", 48000, 16},
                                           StreamFormat{"Bits24At44100", 44100, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

// A way for the server to go away, with the events expected from it, status ones left out.
struct Ending {
    const char* name;
    StreamStep::Kind how;
    std::vector<std::string> events;
};

void PrintTo(const Ending& c, std::ostream* out) {
    *out << c.name;
}

class AudioStreamEndings : public AudioStream, public ::testing::WithParamInterface<Ending> {};

TEST_P(AudioStreamEndings, AServerThatGoesAwayMidStreamEndsInClosedEvents) {
    const StreamFormat format{"", 48000, 16};
    Pcm sent = makePcm(format, 20);
    testing::PcmStreamServer server(
        thenClose(testing::pacedStream(headerFor(format), sent.chunks, chunkNs), GetParam().how));
    start(server.url());
    ASSERT_TRUE(playedOut());
    EXPECT_EQ(namesOnceThere(GetParam().events), GetParam().events);
    // The last event carries the error in both cases: after a close frame it is the second closed
    // event, after a broken connection the only one.
    EXPECT_EQ(events.back()["error"], "The audio stream stopped.");
    expectHeard(sent.floats);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AudioStreamEndings,
    ::testing::Values(
        Ending{"CloseFrame", StreamStep::Kind::close, {"open", "header", "closed", "closed"}},
        Ending{"BrokenConnection", StreamStep::Kind::breakOff, {"open", "header", "closed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioStream, TextThatIsNoJsonObjectIsIgnoredAndTheStreamGoesOn) {
    const StreamFormat format{"", 48000, 16};
    Pcm sent = makePcm(format, 24);
    auto steps = testing::pacedStream(headerFor(format), sent.chunks, chunkNs);
    // Read before the insertion, which moves the later steps back; the three texts share the time
    // of the step they precede.
    const int64_t at = steps[12].atNs;
    steps.insert(steps.begin() + 12, {{StreamStep::Kind::text, "not json", at},
                                      {StreamStep::Kind::text, "[1,2,3]", at},
                                      {StreamStep::Kind::text, "\"rate\"", at}});
    testing::PcmStreamServer server(thenClose(steps, StreamStep::Kind::close));
    start(server.url());
    ASSERT_TRUE(playedOut());
    const std::vector<std::string> expectedEvents{"open", "header", "closed", "closed"};
    EXPECT_EQ(namesOnceThere(expectedEvents), expectedEvents);
    expectHeard(sent.floats);
}

TEST_F(AudioStream, NothingHappensAfterStop) {
    const StreamFormat format{"", 48000, 16};
    // Three seconds of sound, so that most of it is still unsent when the test stops after five
    // playouts.
    Pcm sent = makePcm(format, 300);
    testing::PcmStreamServer server(testing::pacedStream(headerFor(format), sent.chunks, chunkNs));
    start(server.url());
    std::vector<Playout> playouts;
    ASSERT_TRUE(waitFor([&] {
        for (const Playout& p : sink->takePlayouts())
            playouts.push_back(p);
        return playouts.size() >= 5;
    }));
    // Set before stop(), so that an event raised during the stop itself counts as late too.
    stopped = true;
    pcm->stop();
    ASSERT_TRUE(waitFor([&] { return server.clientCloseCode() != 0; }));
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(server.clientCloseCode(), 1000);
    ASSERT_TRUE(waitFor([&] { return !pcm->started() && pcm->queuedFrames() == 0; }));
    uint64_t rendered = sink->framesRendered();
    size_t seen = events.size();
    mainloop::spinFor(0.6);
    EXPECT_EQ(sink->framesRendered(), rendered) << "the engine stopped";
    EXPECT_EQ(events.size(), seen);
    // Also catches events that were raised after the stop but delivered before the size above was
    // taken.
    EXPECT_EQ(eventsAfterStop, 0);
    EXPECT_LT(server.stepsSent(), 300) << "the server noticed the close";
}

} // namespace
} // namespace qm
