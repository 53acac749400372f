// The whole monitor pipeline, measured: a stream server in a child process on 127.0.0.1
// sends 48 kHz stereo PCM (16- and packed 24-bit) in 10 ms chunks to a real PCMAudio on the
// Linux backends, which plays into the paced capture sink. Prints, for each width, the CPU time
// and context switches per streamed second by thread, beside snapclient's on the same stream
// format, and how long each chunk waited between its arrival and its playout, paced evenly and
// with ±20 ms of jitter; then how long stop() holds the main thread, against a server that
// answers the close and one that never does. Ours and snapclient run in turn for several rounds
// and the ratio is taken per round. Not a test: the figures depend on the machine.
#include <glib.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "ArrivalLog.h"
#include "Audio/CaptureSink.h"
#include "Audio/LinuxAudio.h"
#include "LinuxPlatform.h"
#include "PCMAudio.h"
#include "PcmStreamServer.h"
#include "SnapcastPeer.h"
#include "SoundServerBench.h"
#include "StreamServerChild.h"
#include "ThreadStats.h"
#include "UnansweringServer.h"

namespace {

using qm::bench::endServer;
using qm::bench::ServerChild;
using qm::bench::spawnServer;
using qm::testing::StreamStep;

constexpr double rate = 48000;
constexpr size_t framesPerChunk = 480;
constexpr int64_t chunkNs = 10'000'000;
// Chunks of the first second are left out of the steady-state figures.
constexpr size_t settleChunks = 100;
constexpr const char* watchThread = "bench.watch";

// Chunk k begins with the sample k + 1 on the left, so its playout can be told apart.
std::vector<std::string> makeChunks(size_t count, int bits) {
    const double amplitude = bits == 24 ? 4'000'000 : 16'000;
    const int bytes = bits == 24 ? 3 : 2;
    std::vector<std::string> chunks;
    size_t frame = 0;
    for (size_t k = 0; k < count; ++k) {
        std::string chunk;
        for (size_t i = 0; i < framesPerChunk; ++i, ++frame) {
            auto tone = static_cast<int32_t>(amplitude * std::sin(frame * 2 * M_PI * 440 / rate));
            int32_t left = i == 0 ? static_cast<int32_t>(k + 1) : tone;
            for (int32_t v : {left, tone})
                for (int b = 0; b < bytes; ++b)
                    chunk.push_back(
                        static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xff));
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

struct Figures {
    std::map<std::string, qm::bench::ThreadCost> byThread; // per streamed second, steady
    qm::bench::ThreadCost perSecond;                       // the same, all threads
    double startCpuSeconds = 0;        // from start() to the first chunk that counts
    std::vector<double> latencyMs;     // steady state, from arrival at the client
    std::vector<double> sentLatencyMs; // steady state, from the server's schedule
    uint64_t underrunPeriods = 0;      // steady state
    size_t dropped = 0;
    uint32_t periodFrames = 0;
    qm::bench::ThreadCost watch; // the bench's own watch, not in the figures above
};

// `sentNs` holds each chunk's time in the server's script, counted from the WebSocket's open.
Figures measure(int port, size_t chunkCount, int bits, const std::vector<int64_t>& sentNs) {
    qm::LinuxPlatform linux;
    qm::Platform& base = linux.platform();
    auto sink = qm::CaptureSink::toMemory(chunkCount / 100.0 + 5);
    auto audio = qm::makeLinuxAudioSystem({sink});
    qm::testing::ArrivalLog arrivals(base.webSockets);
    qm::Platform platform = base.with({.webSockets = &arrivals, .audio = audio.get()});
    auto pcm = qm::PCMAudio::make(platform);
    std::atomic<bool> closed{false};
    pcm->onEvent = [&](const qm::PCMAudio::Event& event) {
        if (event["event"] == "closed")
            platform.main.async([&] { closed.store(true); });
    };

    std::vector<qm::Playout> playouts;
    uint64_t underrunsAtSettle = 0, underrunsAtEnd = 0;
    std::map<std::string, qm::bench::ThreadCost> atSettle, atEnd;
    const auto atStart = qm::bench::threadCosts();
    // The main thread does what the app's does while a stream plays: the two status ticks a
    // second and the events. The bench's own watch runs on a thread of its own, left out of
    // the figures and printed apart.
    guint ticker = g_timeout_add(
        500, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    std::atomic<bool> finished{false};
    pcm->start(qm::Url::parse("ws://127.0.0.1:" + std::to_string(port) + "/monitor").value());
    std::thread watch([&] {
        pthread_setname_np(pthread_self(), watchThread);
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(chunkCount * 10 + 20000);
        size_t arrivedBefore = 0;
        while (!(closed.load() && pcm->queuedFrames() <= 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const qm::Playout& p : sink->takePlayouts())
                playouts.push_back(p);
            size_t arrived = arrivals.count();
            if (arrivedBefore < settleChunks && arrived >= settleChunks) {
                underrunsAtSettle = sink->underrunPeriods();
                atSettle = qm::bench::threadCosts();
            }
            if (arrivedBefore < chunkCount && arrived >= chunkCount) {
                underrunsAtEnd = sink->underrunPeriods();
                atEnd = qm::bench::threadCosts();
            }
            arrivedBefore = arrived;
        }
        finished.store(true);
        g_main_context_wakeup(nullptr);
    });
    while (!finished.load())
        g_main_context_iteration(nullptr, TRUE);
    watch.join();
    g_source_remove(ticker);
    for (const qm::Playout& p : sink->takePlayouts())
        playouts.push_back(p);
    pcm->stop();
    while (pcm.use_count() > 1)
        g_main_context_iteration(nullptr, FALSE);
    pcm.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }

    Figures figures;
    figures.periodFrames = sink->periodFrames();
    const double steadySeconds = (chunkCount - settleChunks) / 100.0;
    figures.byThread = qm::bench::perSecond(atSettle, atEnd, steadySeconds);
    if (auto it = figures.byThread.find(watchThread); it != figures.byThread.end()) {
        figures.watch = it->second;
        figures.byThread.erase(it);
    }
    figures.perSecond = qm::bench::total(figures.byThread);
    figures.startCpuSeconds =
        qm::bench::total(atSettle).cpuSeconds - qm::bench::total(atStart).cpuSeconds;
    figures.underrunPeriods = underrunsAtEnd - underrunsAtSettle;
    std::map<uint32_t, int64_t> arrivedAt;
    const double scale = bits == 24 ? 8388608.0 : 32768.0;
    for (const auto& a : arrivals.arrivals()) {
        auto b = reinterpret_cast<const uint8_t*>(a.head.data());
        arrivedAt[bits == 24 ? b[0] | b[1] << 8 | b[2] << 16 : b[0] | b[1] << 8] = a.atNs;
    }
    // The script's clock against ours: the smallest gap between a chunk's arrival and its time
    // in the script (the loopback's delay, well under a millisecond).
    int64_t openedNs = INT64_MAX;
    for (const auto& [tag, atNs] : arrivedAt)
        if (tag >= 1 && tag <= sentNs.size())
            openedNs = std::min(openedNs, atNs - sentNs[tag - 1]);
    size_t played = 0;
    for (const qm::Playout& p : playouts) {
        auto tag = static_cast<uint32_t>(std::lround(p.firstLeft * scale));
        auto arrival = arrivedAt.find(tag);
        if (tag == 0 || arrival == arrivedAt.end())
            continue;
        ++played;
        if (tag > settleChunks && tag <= chunkCount) {
            figures.latencyMs.push_back((p.playNs - arrival->second) / 1e6);
            figures.sentLatencyMs.push_back((p.playNs - openedNs - sentNs[tag - 1]) / 1e6);
        }
    }
    figures.dropped = chunkCount - played;
    std::sort(figures.latencyMs.begin(), figures.latencyMs.end());
    std::sort(figures.sentLatencyMs.begin(), figures.sentLatencyMs.end());
    return figures;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return NAN;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

double memcpyGBps() {
    std::vector<char> from(64 << 20, 1), to(64 << 20);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        std::memcpy(to.data(), from.data(), from.size());
        from[i] = to[from.size() - 1 - i];
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return 10.0 * from.size() / took.count() / 1e9;
}

void printLatency(const char* name, const Figures& f, size_t chunkCount) {
    std::printf(
        "  latency, %s, from sending: median %.1f ms, p99 %.1f ms, max %.1f ms; from "
        "arrival: median %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms; over %zu chunks; "
        "underrun periods %llu (of %u frames); dropped chunks %zu of %zu (goal <= 110 ms)\n",
        name, percentile(f.sentLatencyMs, 0.5), percentile(f.sentLatencyMs, 0.99),
        f.sentLatencyMs.empty() ? NAN : f.sentLatencyMs.back(), percentile(f.latencyMs, 0.5),
        percentile(f.latencyMs, 0.99), f.latencyMs.empty() ? NAN : f.latencyMs.front(),
        f.latencyMs.empty() ? NAN : f.latencyMs.back(), f.latencyMs.size(),
        static_cast<unsigned long long>(f.underrunPeriods), f.periodFrames, f.dropped, chunkCount);
}

// Each chunk's time in a script, in the order of the chunks.
std::vector<int64_t> chunkTimes(const std::vector<StreamStep>& steps) {
    std::vector<int64_t> out;
    for (const StreamStep& step : steps)
        if (step.kind == StreamStep::Kind::binary)
            out.push_back(step.atNs);
    return out;
}

// Why each thread still switches, as measured: the wake-ups that remain by design.
const std::map<std::string, const char*> switchReasons = {
    {"qm.socket",
     "one poll wake-up per three messages (SO_RCVLOWAT); each chunk is scheduled there"},
    {"quillmere.pcm", "headers and stop() only: no chunk hops here once the player is set up"},
    {"qm.capture", "one sleep to each period's deadline"},
    {"qm.completions", "a check once a second that buffers are still being scheduled"},
    {"bench-pipeline", "the main loop: two status ticks a second (as the app's) and the events"},
};

void printCosts(const char* name, const Figures& f) {
    std::printf("  ours, round 1: %.3f ms CPU and %.0f context switches per streamed second in "
                "steady state (%.3f %% of one core); start-up %.1f ms once\n",
                f.perSecond.cpuSeconds * 1e3, f.perSecond.switches, f.perSecond.cpuSeconds * 100,
                f.startCpuSeconds * 1e3);
    for (const auto& [thread, cost] : f.byThread) {
        if (cost.cpuSeconds < 1e-6 && cost.switches < 0.5)
            continue;
        auto reason = switchReasons.find(thread);
        std::printf("    %-16s %7.3f ms %6.1f switches/s  %s\n", thread.c_str(),
                    cost.cpuSeconds * 1e3, cost.switches,
                    reason == switchReasons.end() ? "" : reason->second);
    }
    std::printf("    not counted: the bench's own watch (%s, every 100 ms) %.3f ms %.1f "
                "switches/s\n",
                watchThread, f.watch.cpuSeconds * 1e3, f.watch.switches);
    (void)name;
}

struct StopTimes {
    std::vector<double> stopUs;    // stop() of a running stream
    std::vector<double> restartUs; // start() while a stream runs
};

double microsecondsOf(const std::function<void()>& call) {
    auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

// Times stop() and a restarting start() on the main thread, each after the stream's header
// has arrived.
StopTimes timeStops(const std::string& url, int rounds) {
    qm::LinuxPlatform linux;
    qm::Platform& base = linux.platform();
    auto sink = qm::CaptureSink::toMemory(5);
    auto audio = qm::makeLinuxAudioSystem({sink});
    qm::Platform platform = base.with({.audio = audio.get()});
    auto pcm = qm::PCMAudio::make(platform);
    int headers = 0;
    pcm->onEvent = [&](const qm::PCMAudio::Event& event) {
        if (event["event"] == "header")
            platform.main.async([&] { ++headers; });
    };
    guint ticker = g_timeout_add(
        5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    auto awaitHeader = [&](int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (headers < count && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, TRUE);
    };
    const auto target = qm::Url::parse(url).value();
    StopTimes times;
    pcm->start(target);
    awaitHeader(1);
    for (int r = 0; r < rounds; ++r) {
        times.restartUs.push_back(microsecondsOf([&] { pcm->start(target); }));
        awaitHeader(2 * r + 2);
        times.stopUs.push_back(microsecondsOf([&] { pcm->stop(); }));
        pcm->start(target);
        awaitHeader(2 * r + 3);
    }
    pcm->stop();
    g_source_remove(ticker);
    while (pcm.use_count() > 1)
        g_main_context_iteration(nullptr, FALSE);
    pcm.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return times;
}

void printStops(const char* server, StopTimes t) {
    std::sort(t.stopUs.begin(), t.stopUs.end());
    std::sort(t.restartUs.begin(), t.restartUs.end());
    std::printf("stop() on the main thread, %s: median %.0f µs, max %.0f µs; a restarting "
                "start(): median %.0f µs, max %.0f µs (%zu rounds)\n",
                server, percentile(t.stopUs, 0.5), t.stopUs.back(), percentile(t.restartUs, 0.5),
                t.restartUs.back(), t.stopUs.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--server") {
        const std::string server = argc > 2 ? argv[2] : "";
        const double seconds = argc > 3 ? std::atof(argv[3]) : 30;
        if ((server != "pipewire" && server != "pulseaudio") || !(seconds >= 5)) {
            std::fprintf(stderr, "usage: bench-pipeline --server pipewire|pulseaudio [SECONDS]   "
                                 "(SECONDS at least 5, default 30)\n");
            return 2;
        }
        return qm::bench::soundServerBench(server, seconds);
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (!(seconds >= 2) || rounds < 1) {
        std::fprintf(stderr, "usage: bench-pipeline [SECONDS [ROUNDS]]   (SECONDS at least 2, "
                             "default 10; ROUNDS at least 1, default 5)\n");
        return 2;
    }
    const auto chunkCount = static_cast<size_t>(seconds * 100);
    const int widths[] = {16, 24};
    auto withClose = [](std::vector<StreamStep> steps) {
        steps.push_back({StreamStep::Kind::close, "", steps.back().atNs + chunkNs});
        return steps;
    };
    // Every server child is forked before this process has any thread: one even stream per
    // round, and one with jitter.
    std::map<int, std::vector<std::string>> chunks;
    std::map<int, std::vector<ServerChild>> even;
    std::map<int, ServerChild> jittery;
    std::map<int, std::vector<int64_t>> evenTimes, jitteryTimes;
    for (int bits : widths) {
        chunks[bits] = makeChunks(chunkCount, bits);
        const std::string header = "{\"rate\":48000,\"bits\":" + std::to_string(bits) + "}";
        auto evenSteps = qm::testing::pacedStream(header, chunks[bits], chunkNs);
        auto jitterySteps = qm::testing::pacedStream(header, chunks[bits], chunkNs, 20'000'000, 7);
        evenTimes[bits] = chunkTimes(evenSteps);
        jitteryTimes[bits] = chunkTimes(jitterySteps);
        for (int r = 0; r < rounds; ++r)
            even[bits].push_back(spawnServer(withClose(evenSteps)));
        jittery[bits] = spawnServer(withClose(std::move(jitterySteps)));
    }
    ServerChild answering = spawnServer(
        qm::testing::pacedStream("{\"rate\":48000,\"bits\":16}", makeChunks(6000, 16), chunkNs));

    std::printf("machine: %u cores, memcpy %.1f GB/s; %.0f s of 48 kHz stereo in 10 ms chunks per "
                "run, the first second left out of the steady-state figures; %d rounds of ours "
                "and snapclient in turn, since a shared machine's speed moves between runs\n",
                std::thread::hardware_concurrency(), memcpyGBps(), seconds, rounds);
    for (int bits : widths) {
        std::printf("%d-bit:\n", bits);
        std::vector<double> ourMs, peerMs, ratios;
        std::optional<Figures> first;
        std::string why;
        for (int r = 0; r < rounds; ++r) {
            Figures ours = measure(even[bits][r].port, chunkCount, bits, evenTimes[bits]);
            endServer(even[bits][r]);
            ourMs.push_back(ours.perSecond.cpuSeconds * 1e3);
            if (!first) {
                printCosts("ours", ours);
                first = std::move(ours);
            }
            auto peer = qm::bench::measureSnapclient(chunks[bits], bits, settleChunks / 100.0,
                                                     seconds - settleChunks / 100.0, why);
            if (!peer)
                continue;
            peerMs.push_back(peer->perSecond.cpuSeconds * 1e3);
            ratios.push_back(ourMs.back() / peerMs.back());
            std::printf("  round %d: ours %.3f ms, snapclient %.3f ms CPU and %.0f context "
                        "switches per streamed second, ratio %.2f\n",
                        r + 1, ourMs.back(), peerMs.back(), peer->perSecond.switches,
                        ratios.back());
        }
        std::sort(ourMs.begin(), ourMs.end());
        if (ratios.empty()) {
            std::printf("  ours: median %.3f ms CPU per streamed second; snapclient: not "
                        "measured, %s\n",
                        percentile(ourMs, 0.5), why.c_str());
        } else {
            std::sort(peerMs.begin(), peerMs.end());
            std::sort(ratios.begin(), ratios.end());
            std::printf("  medians: ours %.3f ms, snapclient %.3f ms; ratio ours / snapclient "
                        "per round: median %.2f, from %.2f to %.2f (goal <= 0.5)\n",
                        percentile(ourMs, 0.5), percentile(peerMs, 0.5), percentile(ratios, 0.5),
                        ratios.front(), ratios.back());
        }
        printLatency("no jitter", *first, chunkCount);
        Figures jittered = measure(jittery[bits].port, chunkCount, bits, jitteryTimes[bits]);
        endServer(jittery[bits]);
        printLatency("±20 ms jitter", jittered, chunkCount);
        std::printf("  ours with ±20 ms jitter: %.3f ms CPU and %.0f context switches per streamed "
                    "second\n",
                    jittered.perSecond.cpuSeconds * 1e3, jittered.perSecond.switches);
    }
    printStops("server answering the close",
               timeStops("ws://127.0.0.1:" + std::to_string(answering.port) + "/monitor", 5));
    endServer(answering);
    qm::bench::UnansweringServer silent;
    printStops("server never answering the close", timeStops(silent.url(), 5));
    return 0;
}
