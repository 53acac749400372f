// The sound server, the recording of its sink and snapclient are started by the bench and
// ended by pid; quillmere-listen plays the stream as a user would run it, with nothing in its
// environment but the server's. A burst's latency runs from the moment the stream server handed
// it to the connection to the moment the sink took its first frame, so it holds the whole road:
// the network, the 100 ms lead, the player's period and the server's graph.
#include "SoundServerBench.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "SinkRecorder.h"
#include "SnapcastPeer.h"
#include "SoundServer.h"
#include "StreamServerChild.h"
#include "ThreadStats.h"

namespace qm::bench {
namespace {

using testing::SoundServer;
using testing::StreamStep;

constexpr size_t framesPerChunk = 480;
constexpr int64_t chunkNs = 10'000'000;
constexpr size_t chunksPerBurst = 100;
// The first burst comes half a second in, once the player runs.
constexpr size_t firstBurst = 50;
// CPU figures leave out the first two seconds: the player starting, snapclient's own buffer.
constexpr double settleSeconds = 2;
// What a fresh PulseAudio null sink renders ahead before any stream asks for less, and a margin.
constexpr auto pulseSinkFirstBlock = std::chrono::milliseconds(2500);

std::string listenPath() {
    return std::string(QM_APP_DIR) + "/quillmere-listen";
}

// Silence, with a 10 ms tone of 1 kHz at half scale every `chunksPerBurst` chunks when
// `bursts` (snapclient gets the silence alone, so that only ours is heard at the sink).
std::vector<std::string> makeChunks(size_t count, bool bursts) {
    std::vector<std::string> chunks(count, std::string(framesPerChunk * 4, '\0'));
    for (size_t k = firstBurst; bursts && k < count; k += chunksPerBurst) {
        for (size_t i = 0; i < framesPerChunk; ++i) {
            auto v = static_cast<int16_t>(16384 * std::sin(i * 2 * M_PI * 1000 / 48000.0));
            for (size_t c = 0; c < 2; ++c) {
                chunks[k][4 * i + 2 * c] = static_cast<char>(v & 0xff);
                chunks[k][4 * i + 2 * c + 1] = static_cast<char>((v >> 8) & 0xff);
            }
        }
    }
    return chunks;
}

std::vector<StreamStep> script(const std::vector<std::string>& chunks, int64_t jitterNs) {
    auto steps = testing::pacedStream(R"({"rate":48000,"bits":16})", chunks, chunkNs, jitterNs, 7);
    steps.push_back({StreamStep::Kind::close, "", steps.back().atNs + chunkNs});
    return steps;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

struct Round {
    std::vector<double> latencyMs; // per burst heard, in the order sent
    size_t bursts = 0;             // sent
    std::map<std::string, ThreadCost> ours;
    std::map<std::string, ThreadCost> servers; // by process
    std::optional<PeerFigures> peer;
    std::string peerWhy;
    std::string properties;
};

// With this process's environment, which names the bench's server; only async-signal-safe
// calls after the fork, as the bench has threads by then.
pid_t launchListener(int port) {
    std::string path = listenPath();
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/monitor";
    char* argv[] = {path.data(), url.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

// The properties of our stream as the server shows them.
std::string streamProperties(const SoundServer& server) {
    static const char* keys[] = {"node.name",
                                 "node.description",
                                 "media.name",
                                 "media.role",
                                 "media.category",
                                 "application.name",
                                 "application.id",
                                 "application.icon-name",
                                 "application.icon_name",
                                 "application.process.binary",
                                 "node.latency"};
    std::ostringstream out;
    if (server.kind() == SoundServer::Kind::pipeWire) {
        size_t node = 0;
        for (const auto& props : server.outputStreams()) {
            out << "  stream " << ++node << ":";
            for (const char* key : keys)
                if (props.contains(key))
                    out << " " << key << "=" << props[key].dump();
            out << "\n";
        }
    } else {
        std::istringstream text(server.run({"/usr/bin/pactl", "list", "sink-inputs"}));
        std::string line;
        while (std::getline(text, line)) {
            for (const char* key : keys) {
                auto at = line.find(std::string(key) + " = ");
                if (at != std::string::npos)
                    out << "  " << line.substr(at) << "\n";
            }
            if (line.find("Sink Input #") == 0)
                out << "  " << line << ":\n";
        }
    }
    std::string shown = out.str();
    return shown.empty() ? "  (no output stream found)\n" : shown;
}

Round play(const SoundServer& server, SinkRecorder& recorder, ServerChild child, double seconds,
           bool withPeer) {
    Round round;
    std::thread peer;
    if (withPeer) {
        peer = std::thread([&] {
            round.peer = measureSnapclient(
                makeChunks(static_cast<size_t>((seconds + 3) * 100), false), 16, settleSeconds,
                seconds - settleSeconds - 1, round.peerWhy, "pulse:server=" + server.pulseServer());
        });
    }
    const size_t heardBefore = recorder.onsets().size();
    pid_t listener = launchListener(child.port);
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    auto oursBefore = threadCosts(listener);
    std::map<std::string, ThreadCost> serversBefore;
    for (const auto& [name, pid] : server.processes())
        serversBefore[name] = total(threadCosts(pid));
    round.properties = streamProperties(server);
    const double window = seconds - settleSeconds - 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    round.ours = perSecond(oursBefore, threadCosts(listener), window);
    for (const auto& [name, pid] : server.processes())
        round.servers[name] = {
            (total(threadCosts(pid)).cpuSeconds - serversBefore[name].cpuSeconds) / window,
            (total(threadCosts(pid)).switches - serversBefore[name].switches) / window};
    // quillmere-listen ends once the stream closed and what was queued has played.
    waitpid(listener, nullptr, 0);
    if (peer.joinable())
        peer.join();
    std::vector<int64_t> sent = endServer(child);
    std::vector<int64_t> heard = recorder.onsets();
    heard.erase(heard.begin(), heard.begin() + static_cast<ptrdiff_t>(heardBefore));
    // Step 0 is the header; chunk k is step k + 1.
    for (size_t k = firstBurst; k + 1 < sent.size(); k += chunksPerBurst) {
        const int64_t at = sent[k + 1];
        ++round.bursts;
        auto onset = std::find_if(heard.begin(), heard.end(), [&](int64_t h) {
            return h > at && h < at + static_cast<int64_t>(chunksPerBurst) * chunkNs;
        });
        if (onset != heard.end())
            round.latencyMs.push_back((*onset - at) / 1e6);
    }
    return round;
}

void printLatency(const char* name, const Round& r) {
    auto [low, high] = std::minmax_element(r.latencyMs.begin(), r.latencyMs.end());
    std::printf("  %-14s median %6.1f ms   p99 %6.1f ms   min %6.1f   max %6.1f   heard %zu of %zu "
                "bursts\n   ",
                name, percentile(r.latencyMs, 0.5), percentile(r.latencyMs, 0.99),
                r.latencyMs.empty() ? NAN : *low, r.latencyMs.empty() ? NAN : *high,
                r.latencyMs.size(), r.bursts);
    // In the order sent: a step shows where the server inserted or dropped time.
    for (double ms : r.latencyMs)
        std::printf(" %.0f", ms);
    std::printf("\n");
}

} // namespace

int soundServerBench(const std::string& name, double seconds) {
    const auto kind =
        name == "pipewire" ? SoundServer::Kind::pipeWire : SoundServer::Kind::pulseAudio;
    const size_t chunkCount = static_cast<size_t>(seconds * 100);
    const auto chunks = makeChunks(chunkCount, true);
    // Forked before this process has any thread.
    ServerChild even = spawnServer(script(chunks, 0));
    ServerChild jittery = spawnServer(script(chunks, 20'000'000));

    std::string why;
    auto server = SoundServer::start(kind, {listenPath()}, why);
    std::unique_ptr<SinkRecorder> recorder;
    if (server) {
        server->adoptEnvironment();
        recorder = SinkRecorder::start(kind, why);
        // PulseAudio's null sink, with nothing yet asking for less, renders its longest
        // latency (2 s) ahead at once and does not take it back when the recording asks for
        // less: a stream begun within those 2 s gets no request until they have passed, and the
        // player's queue fills to its cap. A server that has been running for a while, as a
        // desktop's has, is past them.
        if (kind == SoundServer::Kind::pulseAudio)
            std::this_thread::sleep_for(pulseSinkFirstBlock);
    }
    if (!recorder) {
        std::printf("%s: not measured, %s\n", name.c_str(), why.c_str());
        endServer(even);
        endServer(jittery);
        return 1;
    }
    std::printf("%s: %.0f s of 48 kHz 16-bit stereo in 10 ms chunks per run, silence with a 10 ms "
                "burst each second, into a null sink recorded through its monitor; CPU from %.0f s "
                "on\n",
                name.c_str(), seconds, settleSeconds);
    Round steady = play(*server, *recorder, even, seconds, true);
    Round jitter = play(*server, *recorder, jittery, seconds, false);

    std::printf("latency from sending a burst to the sink (goal: median <= 110 ms, p99 <= 120 ms "
                "with jitter):\n");
    printLatency("even", steady);
    printLatency("±20 ms jitter", jitter);
    std::printf("our stream as the server shows it:\n%s", steady.properties.c_str());
    const ThreadCost ours = total(steady.ours);
    std::printf("CPU per streamed second, both playing through this server at once:\n");
    std::printf("  quillmere-listen %.3f ms, %.0f switches\n", ours.cpuSeconds * 1e3,
                ours.switches);
    for (const auto& [thread, cost] : steady.ours)
        if (cost.cpuSeconds >= 1e-6 || cost.switches >= 0.5)
            std::printf("    %-16s %7.3f ms %6.1f switches/s\n", thread.c_str(),
                        cost.cpuSeconds * 1e3, cost.switches);
    if (steady.peer) {
        const double peerMs = steady.peer->perSecond.cpuSeconds * 1e3;
        std::printf("  snapclient (pulse player) %.3f ms, %.0f switches; ratio ours / snapclient "
                    "%.2f (goal <= 0.5)\n",
                    peerMs, steady.peer->perSecond.switches, ours.cpuSeconds * 1e3 / peerMs);
    } else {
        std::printf("  snapclient: not measured, %s\n", steady.peerWhy.c_str());
    }
    std::printf("  the server's own processes (shared by both):");
    for (const auto& [process, cost] : steady.servers)
        std::printf(" %s %.3f ms", process.c_str(), cost.cpuSeconds * 1e3);
    std::printf("\n  with ±20 ms jitter, ours alone: %.3f ms, %.0f switches\n",
                total(jitter.ours).cpuSeconds * 1e3, total(jitter.ours).switches);
    return 0;
}

} // namespace qm::bench
