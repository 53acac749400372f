/*
 * Drives the PCM stream player through scripted sockets, a recording audio engine and queues that
 * run only when a test lets them. A text message is a header that sets rate and sample width; a
 * binary message is a chunk that becomes one scheduled buffer, and the player starts once 100 ms
 * are queued. Headers and chunks are handled on the socket thread, while the engine is set up and
 * torn down on the audio queue, so many tests hold one of them back to fix the order. A start or
 * stop makes whatever is still under way for the earlier stream void.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AudioRig.h"
#include "PCMAudio.h"

namespace qm {
namespace {

using fakes::AudioRig;
using fakes::ScriptedTask;
using nlohmann::json;

// An event together with the queue its handler ran on, since the queue is part of what the tests
// check.
struct Seen {
    json event;
    std::string queue;
};

// Interleaved little-endian 16-bit stereo frames, every frame the same.
std::string pcm16(size_t frames, int16_t left = 0x1000, int16_t right = -0x1000) {
    // Four bytes a frame, low byte first. The default right sample, -0x1000, is 0xF000 in two's
    // complement and gives the bytes 00 F0.
    std::string bytes;
    for (size_t i = 0; i < frames; ++i) {
        for (int16_t sample : {left, right}) {
            bytes.push_back(static_cast<char>(sample & 0xFF));
            bytes.push_back(static_cast<char>((sample >> 8) & 0xFF));
        }
    }
    return bytes;
}

Url streamUrl(const std::string& path = "audio/solo") {
    return *Url::parse("ws://127.0.0.1:8080/" + path);
}

class PCMAudioTest : public ::testing::Test {
protected:
    // The handler writes to `seen` through `this`. `rig` and `seen` are declared before `audio`,
    // so they exist before the player does and outlive it.
    PCMAudioTest() : audio(PCMAudio::make(rig.platform)) {
        audio->onEvent = [this](const PCMAudio::Event& event) {
            seen.push_back({event, fakes::runningQueue()});
        };
    }
    ~PCMAudioTest() override {
        // The handler goes first, so that nothing is reported while the player is taken down. The
        // last drain then runs the work the player left on the queues while the rig still exists.
        audio->onEvent = nullptr;
        audio.reset();
        rig.drain();
    }

    void startStream(const Url& url = streamUrl()) {
        audio->start(url);
        rig.drain();
    }
    // The newest stream's task. A test that starts a second stream has to keep a reference to the
    // first one beforehand.
    ScriptedTask& task() { return rig.webSockets.task(); }
    void header(const json& value) {
        task().deliverText(value.dump());
        rig.drain();
    }
    void chunk(const std::string& bytes) {
        task().deliverBinary(bytes);
        rig.drain();
    }
    void chunks(int count, size_t frames) {
        for (int i = 0; i < count; ++i)
            chunk(pcm16(frames));
    }
    // Starts a stream at `rate` and queues `count` chunks of 10 ms.
    void playing(double rate = 48000, int count = 10) {
        // The drain inside each helper matters: the header's set-up has finished on the audio
        // queue before the first chunk arrives. At 44100 a chunk of 10 ms has 441 frames, and the
        // default ten chunks are just the lead that starts the player.
        startStream();
        header({{"rate", rate}});
        chunks(count, static_cast<size_t>(rate / 100));
    }
    // Picks the events of one kind in the order they came, so that status ticks do not disturb a
    // count of headers.
    std::vector<json> events(const std::string& name) const {
        std::vector<json> out;
        for (const auto& s : seen)
            if (s.event.value("event", "") == name)
                out.push_back(s.event);
        return out;
    }
    fakes::RecordingNode& node() { return rig.audio.node(); }
    fakes::RecordingEngine& engine() { return rig.audio.engine(); }

    AudioRig rig;
    std::vector<Seen> seen;
    std::shared_ptr<PCMAudio> audio;
};

TEST_F(PCMAudioTest, StartsThePlayerOnTheTenthChunkOfTenMilliseconds) {
    startStream();
    header({{"rate", 48000}});
    // 480 frames at 48000 a second are 10 ms, so nine chunks stop one short of the lead.
    chunks(9, 480);
    EXPECT_FALSE(audio->started());
    EXPECT_FALSE(node().playing);
    EXPECT_EQ(audio->queuedMs(), 90);
    // The chunk that completes the lead is read as soon as it arrives...
    EXPECT_FALSE(task().batched);

    chunk(pcm16(480));
    EXPECT_TRUE(audio->started());
    EXPECT_TRUE(node().playing);
    EXPECT_EQ(audio->queuedMs(), 100);
    EXPECT_EQ(node().scheduled.size(), 10u);
    // ...and the ones after it may wait to be read together.
    EXPECT_TRUE(task().batched);
}

TEST_F(PCMAudioTest, SchedulesAtExactly300MsQueuedAndDropsAt301) {
    // Thirty chunks of 10 ms bring the backlog to the limit itself, which still lets one more
    // chunk in.
    playing(48000, 30);
    ASSERT_EQ(audio->queuedMs(), 300);
    chunk(pcm16(48)); // one more millisecond, taken: the backlog was 300
    EXPECT_EQ(audio->queuedMs(), 301);
    EXPECT_EQ(node().scheduled.size(), 31u);

    // The backlog before this chunk is 301 ms, so it is dropped whole and the count stays as it
    // was.
    chunk(pcm16(480));
    EXPECT_EQ(node().scheduled.size(), 31u);
    EXPECT_EQ(audio->queuedMs(), 301);

    node().render(480); // the first chunk plays out
    rig.drain();
    // 301 less the 10 ms played leaves 291, below the limit again. `scheduled` keeps the buffers
    // already played, so the next chunk makes it 32 and not 31.
    EXPECT_EQ(audio->queuedMs(), 291);
    chunk(pcm16(480));
    EXPECT_EQ(node().scheduled.size(), 32u);
}

TEST_F(PCMAudioTest, CompletedBuffersLeaveTheQueueAndADryQueueKeepsPlaying) {
    playing();
    // Rendering takes whole chunks off the front: three of ten are gone, and 70 ms remain once
    // their completions have run.
    EXPECT_EQ(node().render(3 * 480), 3u * 480);
    rig.drain();
    EXPECT_EQ(audio->queuedMs(), 70);
    EXPECT_EQ(node().playedOut.size(), 3u);

    // Asks for far more than the 3360 frames left, so the queue runs dry while the player keeps
    // going.
    node().render(100000);
    rig.drain();
    EXPECT_EQ(audio->queuedMs(), 0);
    EXPECT_TRUE(audio->started());
    // No new lead is waited for: the next chunk is already playing.
    chunk(pcm16(480));
    EXPECT_EQ(node().render(480), 480u);
}

TEST_F(PCMAudioTest, ChunksBeforeTheFirstHeaderAreDroppedSilently) {
    startStream();
    chunks(20, 480);
    EXPECT_TRUE(node().scheduled.empty());
    EXPECT_TRUE(seen.empty());
    // One receive is waiting again, so the dropped chunks did not end the receive loop.
    EXPECT_EQ(task().outstandingReceives(), 1);
}

struct Framing {
    // The row's name in the test list and in failure messages.
    const char* name;
    json header;
    std::string bytes;
    uint32_t frames; // 0: nothing scheduled
    // The expected first sample of the left channel, as a fraction of full scale; `right` is the
    // same for the right channel.
    float left;
    float right;
};

void PrintTo(const Framing& c, std::ostream* out) {
    *out << c.name;
}

// The parameter interface is added to the fixture because `TestWithParam` would bring in a second
// `Test` base.
class PCMAudioFramingTest : public PCMAudioTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(PCMAudioFramingTest, ReadsChunksInTheAnnouncedWidth) {
    const Framing& c = GetParam();
    startStream();
    header(c.header);
    chunk(c.bytes);
    // Fewer bytes than one frame must schedule nothing at all, not an empty buffer.
    if (c.frames == 0) {
        EXPECT_TRUE(node().scheduled.empty());
        return;
    }
    ASSERT_EQ(node().scheduled.size(), 1u);
    const PcmBuffer& buffer = *node().scheduled[0];
    EXPECT_EQ(buffer.frameLength(), c.frames);
    // Exact comparison is right here: a 16-bit or 24-bit sample divided by a power of two fits a
    // float without rounding.
    EXPECT_EQ(buffer.sample(0, 0), c.left);
    EXPECT_EQ(buffer.sample(1, 0), c.right);
}

// Only whole frames count. Seven bytes at 16 bits are one frame of four bytes, and the other three
// are discarded; at 24 bits a frame takes six, so twelve bytes are two frames and five are none.
// The bytes 00 80 read low byte first are 0x8000, or -32768, which gives -1. A width of 32 is read
// as 16, so eight bytes are two frames. The strings carry explicit lengths because they contain
// zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Chunks, PCMAudioFramingTest,
    ::testing::Values(
        Framing{"Bits16SevenBytes",
                {{"rate", 48000}},
                std::string("\x00\x80\xFF\x7F\x01\x02\x03", 7),
                1,
                -1.0f,
                32767.0f / 32768.0f},
        Framing{"Bits16ThreeBytes", {{"rate", 48000}}, std::string("\x00\x80\xFF", 3), 0, 0, 0},
        Framing{"Bits24",
                {{"rate", 96000}, {"bits", 24}},
                std::string("\x00\x00\x80\xFF\xFF\x7F\x01\x00\x00\x00\x00\x00", 12),
                2,
                -1.0f,
                8388607.0f / 8388608.0f},
        Framing{"Bits24FiveBytes", {{"bits", 24}}, std::string("\x00\x00\x80\xFF\xFF", 5), 0, 0, 0},
        Framing{"Bits32ReadAs16",
                {{"bits", 32}},
                std::string("\x00\x80\x01\x00\xFF\x7F\x00\x00", 8),
                2,
                -1.0f,
                1.0f / 32768.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeaderCase {
    const char* name;
    std::string text;
    std::optional<json> event; // nothing: no event, no reconfiguration
    // The rate the engine must be connected at; not looked at when no event is expected.
    double configuredRate;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class PCMAudioHeaderTest : public PCMAudioTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(PCMAudioHeaderTest, ReportsTheHeaderWithDefaultsAndTypes) {
    const HeaderCase& c = GetParam();
    startStream();
    task().deliverText(c.text);
    rig.drain();

    auto headers = events("header");
    // A text that is not a JSON object is passed over without an event and without touching the
    // engine.
    if (!c.event) {
        EXPECT_TRUE(headers.empty());
        EXPECT_FALSE(engine().connected);
    } else {
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers[0], *c.event);
        // The comparison above treats 44100 and 44100.0 as equal, so the number types are checked
        // on their own.
        EXPECT_TRUE(headers[0]["rate"].is_number_float());
        EXPECT_TRUE(headers[0]["bits"].is_number_integer());
        EXPECT_EQ(seen.back().queue, "socket");
        ASSERT_TRUE(engine().connected);
        EXPECT_EQ(engine().connected->sampleRate, c.configuredRate);
        EXPECT_EQ(engine().connected->channels, 2u);
    }
    // The loop goes on either way.
    EXPECT_EQ(task().outstandingReceives(), 1);
    // A usable header after any of the cases still gets through and sets the engine up at its
    // rate.
    header({{"rate", 22050}});
    EXPECT_EQ(engine().connected->sampleRate, 22050);
}

// A missing field, or one of the wrong type, takes its default: 48000 for the rate and 16 for the
// bits. Digits in quotes are not converted, and 24.5 bits is not rounded. `error` and `src` are
// passed on only as strings, and an unknown field such as `other` is left out. An error in the
// header does not keep the engine from being set up. Bits are reported as announced, even the 32
// that chunks are not read in.
INSTANTIATE_TEST_SUITE_P(
    Headers, PCMAudioHeaderTest,
    ::testing::Values(HeaderCase{"RateAndBits", R"({"rate":44100,"bits":24})",
                                 json{{"event", "header"}, {"rate", 44100.0}, {"bits", 24}}, 44100},
                      HeaderCase{"OnlyBits", R"({"bits":32})",
                                 json{{"event", "header"}, {"rate", 48000.0}, {"bits", 32}}, 48000},
                      HeaderCase{"RateAsDigits", R"({"rate":"44100"})",
                                 json{{"event", "header"}, {"rate", 48000.0}, {"bits", 16}}, 48000},
                      HeaderCase{"FractionalRate", R"({"rate":44100.5})",
                                 json{{"event", "header"}, {"rate", 44100.5}, {"bits", 16}},
                                 44100.5},
                      HeaderCase{"BitsNotAnInteger", R"({"bits":24.5,"rate":null})",
                                 json{{"event", "header"}, {"rate", 48000.0}, {"bits", 16}}, 48000},
                      HeaderCase{"BitsAsDigits", R"({"bits":"24"})",
                                 json{{"event", "header"}, {"rate", 48000.0}, {"bits", 16}}, 48000},
                      HeaderCase{"ErrorAndSource",
                                 R"({"error":"No desk","src":"solo 3","other":1})",
                                 json{{"event", "header"},
                                      {"rate", 48000.0},
                                      {"bits", 16},
                                      {"error", "No desk"},
                                      {"src", "solo 3"}},
                                 48000},
                      HeaderCase{"NonStringErrorAndSource", R"({"error":false,"src":7})",
                                 json{{"event", "header"}, {"rate", 48000.0}, {"bits", 16}}, 48000},
                      HeaderCase{"Array", R"([{"rate":44100}])", std::nullopt, 0},
                      HeaderCase{"NotJson", "rate=44100", std::nullopt, 0},
                      HeaderCase{"Empty", "", std::nullopt, 0},
                      HeaderCase{"Truncated", R"({"rate":44100)", std::nullopt, 0},
                      HeaderCase{"BareNumber", "44100", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PCMAudioTest, TwentyFourBitHeaderIsStoredForTheChunksAfterIt) {
    startStream();
    header({{"rate", 48000}, {"bits", 24}});
    EXPECT_EQ(audio->bits(), 24);
    // Leaving out the bits means 16 again; the width of the header before does not carry over.
    header({{"rate", 48000}});
    EXPECT_EQ(audio->bits(), 16);
}

TEST_F(PCMAudioTest, ChunksQueuedBeforeAWidthChangeKeepTheWidthOfTheirHeader) {
    startStream();
    header({{"rate", 48000}});
    // One burst: the socket thread hands all of it on before the audio queue gets a turn.
    const std::string bits24("\x00\x00\x80\xFF\xFF\x7F", 6);
    // Twelve bytes, three frames at 16 bits but two at 24. The next chunk also has twelve bytes
    // and must give two, so a chunk read in its neighbour's width shows up in the frame count as
    // well as in the samples.
    task().deliverBinary(pcm16(3, -0x8000, 0x4000));
    task().deliverText(R"({"rate":48000,"bits":24})");
    task().deliverBinary(bits24 + bits24);
    task().deliverText(R"({"rate":48000})");
    task().deliverBinary(pcm16(2, 0x7FFF, 1));
    rig.drain();

    struct Expected {
        uint32_t frames;
        float left;
        float right;
    };
    const Expected expected[] = {{3, -1.0f, 0.5f},
                                 {2, -1.0f, 8388607.0f / 8388608.0f},
                                 {2, 32767.0f / 32768.0f, 1.0f / 32768.0f}};
    ASSERT_EQ(node().scheduled.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const PcmBuffer& buffer = *node().scheduled[i];
        ASSERT_EQ(buffer.frameLength(), expected[i].frames) << i;
        for (uint32_t f = 0; f < buffer.frameLength(); ++f) {
            EXPECT_EQ(buffer.sample(0, f), expected[i].left) << i << ":" << f;
            EXPECT_EQ(buffer.sample(1, f), expected[i].right) << i << ":" << f;
        }
    }
}

TEST_F(PCMAudioTest, RepeatedHeaderAtTheSameRateLeavesThePlayerAlone) {
    playing();
    // Empties the list of new calls, so that the next `take` holds only what the second header
    // causes.
    rig.audio.log.take();
    const int64_t frames = audio->queuedFrames();

    header({{"rate", 48000}, {"src", "again"}});
    EXPECT_TRUE(rig.audio.log.take().empty());
    EXPECT_TRUE(audio->started());
    EXPECT_EQ(audio->queuedFrames(), frames);
    // The header is still reported, although it changes nothing in the player.
    EXPECT_EQ(events("header").size(), 2u);
}

TEST_F(PCMAudioTest, HeaderAtAnotherRateRebuildsAndBuffersAgain) {
    playing();
    rig.audio.log.take();

    header({{"rate", 44100}});
    // The volume is set again before the engine starts. The node is only disconnected here, not
    // detached as it is on stop.
    EXPECT_EQ(rig.audio.log.take(),
              (std::vector<std::string>{"node.stop", "engine.stop", "engine.disconnect",
                                        "engine.connect 44100", "node.volume 1", "engine.start"}));
    EXPECT_FALSE(audio->started());
    // The thrown-away buffers' completions do not count against the new queue.
    EXPECT_EQ(audio->queuedMs(), 0);
    // The lead is counted afresh at the new rate: 441 frames at 44100 are 10 ms, so nine chunks
    // are 90 ms. Chunks are read one at a time again until the tenth has arrived.
    chunks(9, 441);
    EXPECT_FALSE(audio->started());
    EXPECT_EQ(audio->queuedMs(), 90);
    EXPECT_FALSE(task().batched);
    chunk(pcm16(441));
    EXPECT_TRUE(audio->started());
    EXPECT_TRUE(task().batched);
}

TEST_F(PCMAudioTest,
       PlayerSetUpRunsOnTheAudioQueueChunksWhereTheyArriveAndStreamEventsOnTheSocketThread) {
    startStream();
    rig.webSockets.sessions.back()->open(task(), "ignored");
    header({{"rate", 48000}});
    chunks(10, 480);
    // Half a second is just long enough for one status tick, which is why a single status stands
    // between the header and the close.
    rig.advance(0.5);
    rig.webSockets.sessions.back()->close(task(), 1001, "going away");
    rig.drain();

    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& s : seen)
        order.emplace_back(s.event["event"], s.queue);
    EXPECT_EQ(
        order,
        (std::vector<std::pair<std::string, std::string>>{
            {"open", "socket"}, {"header", "socket"}, {"status", "main"}, {"closed", "socket"}}));
    // The closing code and reason are not passed on, and without a failure there is no error field
    // either.
    EXPECT_EQ(seen.back().event, json({{"event", "closed"}}));
    for (const auto& entry : rig.audio.log.entries()) {
        // Scheduling and starting the node happen right where a chunk arrives; the other calls on
        // the engine, node and session belong to the audio queue.
        const bool chunkWork = entry.call.starts_with("node.schedule") || entry.call == "node.play";
        EXPECT_EQ(entry.queue, chunkWork ? "socket" : "quillmere.pcm") << entry.call;
    }
}

TEST_F(PCMAudioTest, ChunksBehindAWaitingHeaderWaitForItOnTheAudioQueue) {
    startStream();
    header({{"rate", 48000}});
    chunks(2, 480);
    // `take` only moves on the list of new calls, while `entries` keeps the whole history, so this
    // index is where the new calls will begin.
    const size_t mark = rig.audio.log.entries().size();
    rig.audio.log.take();
    // A header at another rate and two chunks arrive before the audio queue has run.
    task().deliverText(json({{"rate", 44100}}).dump());
    task().deliverBinary(pcm16(441));
    task().deliverBinary(pcm16(441));
    // Runs the socket thread alone. All three messages have been handled by then, yet no audio
    // call has been made, so neither chunk went to the player at the old rate.
    rig.socketThread.runUntilIdle();
    EXPECT_TRUE(rig.audio.log.take().empty());
    rig.drain();

    std::vector<std::pair<std::string, std::string>> calls;
    const auto& entries = rig.audio.log.entries();
    for (size_t i = mark; i < entries.size(); ++i)
        if (entries[i].call.starts_with("node.") || entries[i].call.starts_with("engine.connect"))
            calls.emplace_back(entries[i].call, entries[i].queue);
    // Had the chunks been scheduled on arrival, they would stand before `node.stop` and be thrown
    // away with the old buffers. Here they come after the new connection, and on the audio queue.
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                         {"node.stop", "quillmere.pcm"},
                         {"engine.connect 44100", "quillmere.pcm"},
                         {"node.volume 1", "quillmere.pcm"},
                         {"node.schedule 441", "quillmere.pcm"},
                         {"node.schedule 441", "quillmere.pcm"}}));
    // Once the audio queue has nothing of the stream waiting, chunks play where they arrive.
    chunk(pcm16(441));
    EXPECT_EQ(rig.audio.log.entries().back().queue, "socket");
    // Only the three chunks at the new rate count; the two of 480 frames went with the old player.
    EXPECT_EQ(audio->queuedFrames(), 3 * 441);
}

TEST_F(PCMAudioTest, StartPreparesTheSessionAndOpensTheStream) {
    startStream(streamUrl("monitor/link"));
    // A start begins with the same three calls as a stop, even when nothing was running. The
    // engine is not connected or started yet, because the rate is unknown until a header comes.
    EXPECT_EQ(rig.audio.log.calls(),
              (std::vector<std::string>{
                  "node.stop", "engine.stop", "session.setActive false notifyOthers",
                  "session.setCategoryPlayback", "session.setPreferredIOBufferDuration 0.005",
                  "session.setActive true", "engine.attach"}));
    ASSERT_EQ(rig.webSockets.sessions.size(), 1u);
    EXPECT_EQ(task().url, streamUrl("monitor/link"));
    EXPECT_TRUE(task().resumed);
    EXPECT_EQ(task().outstandingReceives(), 1);
    // One step for the stop that every start begins with and one for the start itself; a stop
    // alone adds one.
    EXPECT_EQ(audio->generation(), 2);
}

TEST_F(PCMAudioTest, SecondStartLeavesGenerationAtFourAndHandlesOnlyTheNewStream) {
    audio->start(streamUrl("one"));
    // Kept now because `task()` will mean the second stream's task after the next start.
    ScriptedTask& first = task();
    first.deliverText(R"({"rate":44100})");
    first.deliverBinary(pcm16(480));
    // Comes before any queue has run, so the first stream's header and chunk are still waiting
    // when it is replaced.
    audio->start(streamUrl("two"));
    rig.drain();

    EXPECT_EQ(audio->generation(), 4);
    // 1000 is the WebSocket code for a normal closure.
    EXPECT_EQ(first.cancelCodes, std::vector<int>{1000});
    EXPECT_TRUE(rig.webSockets.sessions[0]->invalidated());
    EXPECT_TRUE(seen.empty());
    // The first stream's 44100 never reached the engine, so no set-up was done for a stream
    // already replaced.
    EXPECT_TRUE(rig.audio.requestedRates.empty());

    ScriptedTask& second = task();
    ASSERT_NE(&first, &second);
    header({{"rate", 32000}});
    EXPECT_EQ(events("header").size(), 1u);
    EXPECT_EQ(rig.audio.requestedRates, std::vector<double>{32000});
    EXPECT_TRUE(engine().faults.empty());
}

TEST_F(PCMAudioTest, ANewStreamPlaysNothingBeforeItsOwnHeaderWhileTheOldPlayerIsStillSetUp) {
    playing(48000, 3);
    // The audio queue does not run here, so the old player is still connected at 48000 and a chunk
    // could be scheduled on it. The new stream must judge by its own header, not by whether some
    // player is ready.
    audio->start(streamUrl("two"));
    // The new stream's socket thread runs before the audio queue has reset the old player.
    rig.webSockets.task().deliverBinary(pcm16(480));
    rig.socketThread.runUntilIdle();
    rig.drain();
    // Still the three buffers of the old stream; the early chunk was dropped, not kept for later.
    EXPECT_EQ(node().scheduled.size(), 3u);
    EXPECT_EQ(audio->queuedFrames(), 0);

    header({{"rate", 48000}});
    chunk(pcm16(480));
    EXPECT_EQ(node().scheduled.size(), 4u);
    EXPECT_EQ(audio->queuedFrames(), 480);
}

struct LateCase {
    const char* name;
    // Only puts the completion on the socket thread; it has not been handled when the function
    // returns.
    void (*deliver)(ScriptedTask&);
};

void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.name;
}

class PCMAudioLateTest : public PCMAudioTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(PCMAudioLateTest, CompletionOfAStoppedStreamDoesNothing) {
    startStream();
    GetParam().deliver(task());
    audio->stop();
    // Runs the waiting completion after the stop, and leaves enough time for four status ticks,
    // none of which may come.
    rig.advance(2.0);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(node().scheduled.empty());
    EXPECT_FALSE(engine().connected);
}

INSTANTIATE_TEST_SUITE_P(
    Completions, PCMAudioLateTest,
    ::testing::Values(LateCase{"Header",
                               [](ScriptedTask& t) { t.deliverText(R"({"rate":48000})"); }},
                      LateCase{"Chunk", [](ScriptedTask& t) { t.deliverBinary(pcm16(4800)); }},
                      LateCase{"Failure", [](ScriptedTask& t) { t.failReceive("reset by peer"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the late completions above, the header here is handled in time and reported; it is the
// set-up it queued that comes too late. That work has to notice the stop, since the node has been
// detached before its turn.
TEST_F(PCMAudioTest, ConfigureQueuedBeforeStopLeavesTheDetachedNodeAlone) {
    startStream();
    task().deliverText(R"({"rate":48000})");
    rig.socketThread.runUntilIdle(); // the header is handled; its configure waits
    ASSERT_EQ(events("header").size(), 1u);
    audio->stop();
    rig.drain();

    EXPECT_TRUE(engine().faults.empty());
    EXPECT_FALSE(engine().connected);
    EXPECT_FALSE(engine().running);
    // The set-up gave up before it asked for a format.
    EXPECT_TRUE(rig.audio.requestedRates.empty());
}

TEST_F(PCMAudioTest, FailedReceiveIsReportedOnceAndEndsTheLoop) {
    startStream();
    task().failReceive("connection reset");
    rig.drain();
    ASSERT_EQ(seen.size(), 1u);
    // The page gets a fixed text; the socket's own "connection reset" is not in the event.
    EXPECT_EQ(seen[0].event, json({{"event", "closed"}, {"error", "The audio stream stopped."}}));
    EXPECT_EQ(seen[0].queue, "socket");
    // No further receive is asked for after a failure, and the task is not cancelled either.
    EXPECT_EQ(task().outstandingReceives(), 0);
    EXPECT_TRUE(task().cancelCodes.empty());
}

TEST_F(PCMAudioTest, StatusTicksTwiceASecondUntilStopEvenAfterAFailedReceive) {
    playing();
    rig.advance(1.0);
    auto statuses = events("status");
    // Ticks at 0.5 and 1.0 seconds. Nothing is rendered in this test, so the buffer stays at 100
    // ms.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], json({{"event", "status"}, {"bufferMs", 100}, {"playing", true}}));
    EXPECT_TRUE(statuses[0]["bufferMs"].is_number_integer());
    EXPECT_TRUE(statuses[0]["playing"].is_boolean());

    task().failReceive("gone");
    rig.advance(1.0);
    // A failed receive ends the reading but not the timer; two more ticks make four.
    EXPECT_EQ(events("status").size(), 4u);

    audio->stop();
    rig.advance(3.0);
    EXPECT_EQ(events("status").size(), 4u);
    // Nothing is left on the main queue, so the timer is gone and not merely silent.
    EXPECT_EQ(rig.main.pending(), 0u);
}

TEST_F(PCMAudioTest, StartWhileStreamingKeepsOneStatusTimer) {
    startStream();
    startStream();
    rig.advance(1.0);
    // Two timers would give four ticks in this second.
    EXPECT_EQ(events("status").size(), 2u);
}

TEST_F(PCMAudioTest, EngineThatCannotStartIsReportedAndChunksAreDropped) {
    engine().startFailure = "ALSA: Couldn't open audio device: No such file or directory";
    startStream();
    header({{"rate", 48000}, {"src", "main"}});
    // Two events for one header: first what the server announced, from the socket thread, then the
    // failure, from the audio queue where the engine was started.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event["src"], "main");
    EXPECT_EQ(seen[0].queue, "socket");
    EXPECT_EQ(seen[1].event,
              json({{"event", "header"},
                    {"error", "This device could not start its audio: ALSA: Couldn't open audio "
                              "device: No such file or directory"}}));
    EXPECT_EQ(seen[1].queue, "quillmere.pcm");
    // More than the lead of ten, so the empty schedule is not just a player still waiting for its
    // start.
    chunks(12, 480);
    EXPECT_TRUE(node().scheduled.empty());

    // The same rate again: the engine is not running, so the player is rebuilt.
    engine().startFailure.reset();
    // A repeated rate is passed over only while the engine runs, so this header is able to bring
    // the player back.
    header({{"rate", 48000}});
    EXPECT_TRUE(engine().running);
    chunks(10, 480);
    EXPECT_TRUE(audio->started());
}

TEST_F(PCMAudioTest, RefusedFormatsAndRatesOutOfRangeLeaveThePlayerStopped) {
    startStream();
    // Text rather than numbers, so that each spelling reaches the JSON reader as it stands. The
    // bounds are 8000 and 384000, both included: 7999.99 and 384000.5 lie just outside them.
    const std::vector<std::string> refused = {"0",    "-48000", "-0.0",    "1",        "1e-6",
                                              "1e-9", "1e-300", "7999.99", "384000.5", "1e300"};
    for (const std::string& rate : refused) {
        task().deliverText(R"({"rate":)" + rate + "}");
        rig.drain();
        EXPECT_FALSE(engine().running) << rate;
    }
    // Rates out of range are turned away before a format is even asked for.
    EXPECT_TRUE(rig.audio.requestedRates.empty());
    EXPECT_EQ(events("header").size(), refused.size());
    // The header still tells the page what the server announced.
    EXPECT_EQ(events("header")[3]["rate"], 1.0);

    header({{"rate", 8000}});
    header({{"rate", 384000}});
    EXPECT_EQ(rig.audio.requestedRates, (std::vector<double>{8000, 384000}));
    EXPECT_TRUE(engine().running);

    // Now the rate is in range, so the format is requested and the platform refuses it; the engine
    // that ran at 384000 has to end up stopped.
    rig.audio.refuseFormats = true;
    header({{"rate", 44100}});
    EXPECT_EQ(rig.audio.requestedRates, (std::vector<double>{8000, 384000, 44100}));
    chunks(3, 441);
    EXPECT_FALSE(engine().running);
    EXPECT_TRUE(node().scheduled.empty());
    EXPECT_EQ(audio->queuedMs(), 0);
    // Ten refused rates and three valid ones: each header is reported, whatever became of the
    // player.
    EXPECT_EQ(events("header").size(), refused.size() + 3);
}

TEST_F(PCMAudioTest, RefusedFormatAfterPlayingIsNotReportedAsPlaying) {
    playing();
    rig.advance(0.5);
    EXPECT_EQ(events("status").back(),
              json({{"event", "status"}, {"bufferMs", 100}, {"playing", true}}));

    // The old player has been taken down by the time the new format is refused, so the stream is
    // left without one, and the status has to say so instead of repeating its last values.
    rig.audio.refuseFormats = true;
    header({{"rate", 44100}});
    EXPECT_FALSE(engine().running);
    EXPECT_FALSE(node().playing);
    EXPECT_FALSE(audio->started());
    EXPECT_EQ(audio->queuedMs(), 0);
    rig.advance(0.5);
    EXPECT_EQ(events("status").back(),
              json({{"event", "status"}, {"bufferMs", 0}, {"playing", false}}));
}

TEST_F(PCMAudioTest, RefusedBufferDropsOnlyThatChunk) {
    startStream();
    header({{"rate", 48000}});
    rig.audio.refuseBuffers = true;
    chunk(pcm16(480));
    rig.audio.refuseBuffers = false;
    chunk(pcm16(480));
    EXPECT_EQ(node().scheduled.size(), 1u);
    // 10 ms and not 20: a chunk whose buffer was refused must not be counted, as no completion
    // would ever take it off again.
    EXPECT_EQ(audio->queuedMs(), 10);
}

TEST_F(PCMAudioTest, VolumeSetBeforeTheFirstHeaderIsAppliedAgainByConfigure) {
    audio->setVolume(0.25f);
    EXPECT_EQ(audio->volume(), 0.25f);
    EXPECT_EQ(node().volume(), 0.25f);
    startStream();
    header({{"rate", 48000}});
    auto calls = rig.audio.log.calls();
    // Once from `setVolume` itself and once from the set-up after the header.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "node.volume 0.25"), 2);
    // The engine starts last, so the volume is in place before anything can sound.
    EXPECT_EQ(rig.audio.log.entries().back().call, "engine.start");
    EXPECT_EQ(node().volume(), 0.25f);
}

TEST_F(PCMAudioTest, SendGoesToTheCurrentSocketOnly) {
    audio->send("before");
    EXPECT_TRUE(rig.webSockets.sessions.empty());

    startStream();
    // A failed send is not reported as an event; the failure of a receive is what tells the page
    // that the stream has ended.
    task().sendError = "closed";
    audio->send(R"({"cmd":"solo","ch":3})");
    rig.drain();
    EXPECT_EQ(task().sent, std::vector<std::string>{R"({"cmd":"solo","ch":3})"});
    EXPECT_TRUE(seen.empty());

    audio->stop();
    audio->send("after");
    // After a stop there is no current socket, so the text is dropped instead of going to the old
    // task.
    EXPECT_EQ(task().sent.size(), 1u);
}

TEST_F(PCMAudioTest, StopWithNothingRunningOnlyDeactivatesTheSession) {
    audio->stop();
    rig.advance(1.0);
    // The clean-up runs even with nothing to clean up, but there is no `engine.detach`, since
    // nothing was attached.
    EXPECT_EQ(rig.audio.log.calls(),
              (std::vector<std::string>{"node.stop", "engine.stop",
                                        "session.setActive false notifyOthers"}));
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(rig.webSockets.sessions.empty());
    EXPECT_EQ(audio->generation(), 1);
}

TEST_F(PCMAudioTest, StopTearsTheStreamAndPlayerDownInOrder) {
    playing();
    rig.audio.log.take();
    audio->stop();
    // The socket is closed within the call to `stop`, before any queue runs; the player is taken
    // down later, on the audio queue.
    EXPECT_EQ(task().cancelCodes, std::vector<int>{1000});
    EXPECT_TRUE(rig.webSockets.sessions.back()->invalidated());
    rig.drain();

    // The audio session is deactivated last, after the engine has stopped and let go of the node.
    EXPECT_EQ(rig.audio.log.take(),
              (std::vector<std::string>{"node.stop", "engine.stop", "engine.detach",
                                        "session.setActive false notifyOthers"}));
    EXPECT_FALSE(audio->started());
    EXPECT_EQ(audio->queuedMs(), 0);
    EXPECT_EQ(audio->generation(), 3);

    // Started again, the thrown-away buffers do not hold the new stream's start back.
    startStream();
    header({{"rate", 48000}});
    chunks(10, 480);
    EXPECT_TRUE(audio->started());
    // Exactly the ten new chunks. The thrown-away ones neither add to the count nor take from it
    // when their completions arrive.
    EXPECT_EQ(audio->queuedMs(), 100);
}

TEST_F(PCMAudioTest, NoEventsWithoutAReceiver) {
    audio->onEvent = nullptr;
    // Goes through a header, chunks, a failed receive and two status ticks, so each of these has
    // to cope with an empty handler.
    playing();
    task().failReceive("gone");
    rig.advance(1.0);
    EXPECT_TRUE(seen.empty());
}

} // namespace
} // namespace qm
