// The peer's processes are started by pid and ended by pid: a feeder child writing the FIFO
// at absolute 10 ms deadlines, and `unshare` running a shell that starts snapserver and then
// becomes snapclient.
#include "SnapcastPeer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::bench {
namespace {

// Measures what snapclient costs per second while it plays PCM paced in real time. The checks come
// first, so a refusal leaves no process or folder behind. After that the FIFO, the config and the
// shell script must exist before the forks, since both children use them. Thread costs are sampled
// twice around the measured window, and then the processes are ended before their folder is
// removed. An empty sample at either end gives no figures, only a reason.
constexpr int64_t chunkNs = 10'000'000;

// Async-signal-safe only: this runs in a child of a threaded process.
[[noreturn]] void feed(const char* fifo, const std::vector<std::string>& chunks) {
    // This open blocks until snapserver opens the FIFO for reading, so the deadlines below count
    // from then and not from the fork.
    int fd = open(fifo, O_WRONLY);
    if (fd < 0)
        _exit(1);
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    for (const std::string& chunk : chunks) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            _exit(0);
        // Each deadline adds to the last one, not to the present, so a late wake-up does not delay
        // later chunks. From 995,000,000 ns the sum is 1,005,000,000, which carries to 5,000,000
        // ns of the next second.
        at.tv_nsec += chunkNs;
        if (at.tv_nsec >= 1'000'000'000) {
            at.tv_nsec -= 1'000'000'000;
            ++at.tv_sec;
        }
        // A signal can end the sleep early; the deadline is absolute, so repeating the call waits
        // only for what is left.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
    }
    _exit(0);
}

bool installed(const char* program) {
    for (const char* dir : {"/usr/bin", "/usr/sbin"})
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

void end(pid_t pid) {
    // Covers a failed fork (-1) and an unknown pid (0): kill would take these as every process it
    // may signal, or the caller's own process group.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace

std::optional<PeerFigures> measureSnapclient(const std::vector<std::string>& chunks, int bits,
                                             double settleSeconds, double seconds,
                                             std::string& why) {
    if (geteuid() != 0) {
        why = "needs root for its private network namespace";
        return std::nullopt;
    }
    if (!installed("snapserver") || !installed("snapclient") || !installed("unshare")) {
        why = "snapserver, snapclient or unshare is not installed (scripts/setup.sh)";
        return std::nullopt;
    }
    char dirTemplate[] = "/tmp/qm-snapcast-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        why = "no temporary folder";
        return std::nullopt;
    }
    const std::filesystem::path dir = dirTemplate;
    const std::string fifo = dir / "fifo";
    mkfifo(fifo.c_str(), 0600);
    std::ofstream(dir / "empty.conf");
    // Built before the forks, so that the child need not allocate memory. The final exec keeps the
    // shell's pid, which makes `client` the pid of snapclient itself.
    const std::string script =
        "ip link set lo up && mount -t tmpfs none /run/dbus && mkdir -p /run/avahi-daemon && "
        "mount -t tmpfs none /run/avahi-daemon || exit 1\n"
        "snapserver -c " +
        (dir / "empty.conf").string() + " --server.datadir=" + dir.string() +
        " --http.enabled=false --tcp.enabled=false --stream.bind_to_address=127.0.0.1"
        " --stream.codec=pcm --logging.sink=null --stream.source='pipe://" +
        fifo + "?name=bench&sampleformat=48000:" + std::to_string(bits) +
        ":2&chunk_ms=10' &\n"
        "echo $! > " +
        (dir / "server.pid").string() +
        "\n"
        "sleep 0.3\n"
        "exec snapclient -h 127.0.0.1 -p 1704 --player file:filename=null --logsink=null\n";

    pid_t feeder = fork();
    if (feeder == 0)
        feed(fifo.c_str(), chunks);
    pid_t client = fork();
    if (client == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execlp("unshare", "unshare", "--net", "--mount", "--propagation", "private", "bash", "-c",
               script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds));
    auto before = threadCosts(client);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto after = threadCosts(client);

    pid_t server = 0;
    // A missing or empty file leaves 0, and then no server is signalled or waited for.
    std::ifstream(dir / "server.pid") >> server;
    end(client);
    end(server > 0 ? server : 0);
    // The server is not our child: wait for it to go by its pid.
    for (int i = 0; i < 200 && server > 0 && kill(server, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    end(feeder);
    std::filesystem::remove_all(dir);
    if (before.empty() || after.empty()) {
        why = "snapclient did not run";
        return std::nullopt;
    }
    return PeerFigures{total(perSecond(before, after, seconds))};
}

} // namespace qm::bench
