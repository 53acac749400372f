// The whole monitor pipeline, measured: a stream server in a child process on 127.0.0.1
// sends 48 kHz packed 24-bit PCM in 10 ms chunks to a real PCMAudio on the Linux backends,
// which plays into the paced capture sink. Prints the CPU time of this process per second
// streamed, and how long each chunk waited between its arrival and its playout, with the
// stream paced evenly and with ±20 ms of jitter. Not a test: the figures depend on the machine.
#include <glib.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "ArrivalLog.h"
#include "Audio/CaptureSink.h"
#include "LinuxPlatform.h"
#include "PCMAudio.h"
#include "PcmStreamServer.h"
#include "SdlAudio.h"

namespace {

using qm::testing::StreamStep;

constexpr double rate = 48000;
constexpr size_t framesPerChunk = 480;
constexpr int64_t chunkNs = 10'000'000;
// Chunks of the first second are left out of the steady-state figures.
constexpr size_t settleChunks = 100;

// Chunk k begins with the 24-bit sample k + 1 on the left, so its playout can be told apart.
std::vector<std::string> makeChunks(size_t count) {
    std::vector<std::string> chunks;
    size_t frame = 0;
    for (size_t k = 0; k < count; ++k) {
        std::string chunk;
        for (size_t i = 0; i < framesPerChunk; ++i, ++frame) {
            auto tone = static_cast<int32_t>(4'000'000 * std::sin(frame * 2 * M_PI * 440 / rate));
            int32_t left = i == 0 ? static_cast<int32_t>(k + 1) : tone;
            for (int32_t v : {left, tone})
                for (int b = 0; b < 3; ++b)
                    chunk.push_back(
                        static_cast<char>((static_cast<uint32_t>(v) >> (8 * b)) & 0xff));
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

struct ServerChild {
    pid_t pid = -1;
    int hold = -1; // the child serves until this is closed
    int port = 0;
};

// Forks before this process has any thread, so the child starts from a clean GLib.
ServerChild spawnServer(std::vector<StreamStep> script) {
    int hold[2], report[2];
    if (pipe(hold) != 0 || pipe(report) != 0)
        std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        // Leaves this child with only its own ends, so that no other child keeps a sibling's
        // hold pipe open.
        for (int fd = 3; fd < 256; ++fd)
            if (fd != hold[0] && fd != report[1])
                close(fd);
        qm::testing::PcmStreamServer server(std::move(script));
        int port = server.listening() ? std::stoi(server.url().substr(15)) : 0;
        (void)!write(report[1], &port, sizeof port);
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    close(hold[0]);
    close(report[1]);
    ServerChild child{pid, hold[1], 0};
    if (read(report[0], &child.port, sizeof child.port) != sizeof child.port || child.port == 0)
        std::exit(1);
    close(report[0]);
    return child;
}

void endServer(const ServerChild& child) {
    close(child.hold);
    waitpid(child.pid, nullptr, 0);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of each live thread of this process, by thread name (from schedstat, in ns).
std::map<std::string, double> cpuByThread() {
    std::map<std::string, double> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat");
        std::string name;
        double onCpuNs = 0;
        if (std::getline(comm, name) && schedstat >> onCpuNs)
            out[name] += onCpuNs / 1e9;
    }
    return out;
}

struct Figures {
    std::map<std::string, double> cpuByThread; // per streamed second
    double cpuPerSecond = 0;
    std::vector<double> latencyMs; // steady state
    uint64_t underrunPeriods = 0;  // steady state
    size_t dropped = 0;
    uint32_t periodFrames = 0;
};

Figures measure(int port, size_t chunkCount) {
    qm::LinuxPlatform linux;
    qm::Platform& base = linux.platform();
    auto sink = qm::CaptureSink::toMemory(chunkCount / 100.0 + 5);
    auto audio = qm::makeSdlAudioSystem({sink});
    qm::testing::ArrivalLog arrivals(base.webSockets);
    qm::Platform platform{base.main,     base.queues, base.settings, base.device,
                          base.bundle,   base.files,  base.log,      base.http,
                          base.browsers, arrivals,    *audio,        base.camera};
    auto pcm = qm::PCMAudio::make(platform);
    bool closed = false;
    pcm->onEvent = [&](const qm::PCMAudio::Event& event) {
        if (event["event"] == "closed")
            platform.main.async([&] { closed = true; });
    };

    std::vector<qm::Playout> playouts;
    uint64_t underrunsAtSettle = 0, underrunsAtEnd = 0;
    size_t arrivedBefore = 0;
    double cpuAtEnd = 0;
    std::map<std::string, double> threadsAtEnd;
    const std::map<std::string, double> threadsBefore = cpuByThread();
    // A slow tick, so that watching costs next to nothing.
    guint ticker = g_timeout_add(
        100, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    const double cpuBefore = cpuSeconds();
    pcm->start(qm::Url::parse("ws://127.0.0.1:" + std::to_string(port) + "/monitor").value());
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(chunkCount * 10 + 20000);
    while (!(closed && pcm->queuedFrames() <= 0) && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        for (const qm::Playout& p : sink->takePlayouts())
            playouts.push_back(p);
        size_t arrived = arrivals.arrivals().size();
        if (arrivedBefore < settleChunks && arrived >= settleChunks)
            underrunsAtSettle = sink->underrunPeriods();
        if (arrivedBefore < chunkCount && arrived >= chunkCount) {
            underrunsAtEnd = sink->underrunPeriods();
            cpuAtEnd = cpuSeconds();
            threadsAtEnd = cpuByThread();
        }
        arrivedBefore = arrived;
    }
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
    figures.cpuPerSecond = (cpuAtEnd - cpuBefore) / (chunkCount / 100.0);
    for (const auto& [name, seconds] : threadsAtEnd) {
        auto before = threadsBefore.find(name);
        figures.cpuByThread[name] =
            (seconds - (before == threadsBefore.end() ? 0 : before->second)) / (chunkCount / 100.0);
    }
    figures.underrunPeriods = underrunsAtEnd - underrunsAtSettle;
    std::map<uint32_t, int64_t> arrivedAt;
    for (const auto& a : arrivals.arrivals()) {
        auto b = reinterpret_cast<const uint8_t*>(a.head.data());
        arrivedAt[b[0] | b[1] << 8 | b[2] << 16] = a.atNs;
    }
    size_t played = 0;
    for (const qm::Playout& p : playouts) {
        auto tag = static_cast<uint32_t>(std::lround(p.firstLeft * 8388608.0));
        auto arrival = arrivedAt.find(tag);
        if (tag == 0 || arrival == arrivedAt.end())
            continue;
        ++played;
        if (tag > settleChunks && tag <= chunkCount)
            figures.latencyMs.push_back((p.playNs - arrival->second) / 1e6);
    }
    figures.dropped = chunkCount - played;
    std::sort(figures.latencyMs.begin(), figures.latencyMs.end());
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
    std::printf("latency, %s: median %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms over %zu "
                "chunks; underrun periods %llu (of %u frames); dropped chunks %zu of %zu "
                "(goal <= 110 ms)\n",
                name, percentile(f.latencyMs, 0.5), percentile(f.latencyMs, 0.99),
                f.latencyMs.empty() ? NAN : f.latencyMs.front(),
                f.latencyMs.empty() ? NAN : f.latencyMs.back(), f.latencyMs.size(),
                static_cast<unsigned long long>(f.underrunPeriods), f.periodFrames, f.dropped,
                chunkCount);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    if (!(seconds >= 2)) {
        std::fprintf(stderr, "usage: bench-pipeline [SECONDS]   (at least 2; default 20)\n");
        return 2;
    }
    const auto chunkCount = static_cast<size_t>(seconds * 100);
    std::vector<std::string> chunks = makeChunks(chunkCount);
    const std::string header = "{\"rate\":48000,\"bits\":24}";
    auto withClose = [](std::vector<StreamStep> steps) {
        steps.push_back({StreamStep::Kind::close, "", steps.back().atNs + chunkNs});
        return steps;
    };
    ServerChild even = spawnServer(withClose(qm::testing::pacedStream(header, chunks, chunkNs)));
    ServerChild jittery =
        spawnServer(withClose(qm::testing::pacedStream(header, chunks, chunkNs, 20'000'000, 7)));

    std::printf("machine: %u cores, memcpy %.1f GB/s; %.0f s of 48 kHz 24-bit stereo in 10 ms "
                "chunks per run\n",
                std::thread::hardware_concurrency(), memcpyGBps(), seconds);
    Figures evenly = measure(even.port, chunkCount);
    endServer(even);
    std::printf("pipeline CPU: %.3f ms of user+system time per streamed second, %.3f %% of one "
                "core (goal < 0.5 %%); the server runs in another process\n",
                evenly.cpuPerSecond * 1e3, evenly.cpuPerSecond * 100);
    for (const auto& [name, perSecond] : evenly.cpuByThread)
        std::printf("  thread %-16s %.3f ms per streamed second\n", name.c_str(), perSecond * 1e3);
    printLatency("no jitter", evenly, chunkCount);
    Figures jittered = measure(jittery.port, chunkCount);
    endServer(jittery);
    printLatency("±20 ms jitter", jittered, chunkCount);
    return 0;
}
