// Each program is started by fork and exec with its full path (PipeWire's access module
// compares the path a client was started with) and the server's environment, and ended with
// SIGTERM by its pid, last started first. The folder holds the sockets, the configuration,
// and the state WirePlumber and PulseAudio would otherwise keep in the user's home.
#include "SoundServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// This process's argv[0], as PipeWire reads it from /proc.
std::string ownCommand() {
    // /proc/self/cmdline separates the arguments with NUL bytes, so reading up to the first '\0'
    // gives argv[0] alone. A read without that delimiter would return all the arguments run
    // together, and no client path would match that.
    std::ifstream in("/proc/self/cmdline");
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

// Polls every 50 ms and asks once more after the deadline, so a condition that comes true during
// the last sleep still counts, and `ready` runs at least once even for zero seconds. The deadline
// is checked only between calls: a slow `ready` can overrun it.
bool waitFor(const std::function<bool()>& ready, double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// A program's arguments and environment as execve takes them, made before the fork: the
// child of a threaded process may only make async-signal-safe calls.
struct Exec {
    // `args` and `vars` hold pointers into the strings of `argv` and `env`, so those strings must
    // stay unchanged until execve. A copied Exec would still point into the strings of the one it
    // was copied from.
    std::vector<std::string> argv, env;
    std::vector<char*> args, vars;
    Exec(std::vector<std::string> a, std::vector<std::string> e)
        : argv(std::move(a)), env(std::move(e)) {
        // Taken by reference, because the pointers must lead to the stored strings and not to loop
        // copies. Each array ends in a null pointer, which is how execve finds its end.
        for (std::string& s : argv)
            args.push_back(s.data());
        args.push_back(nullptr);
        for (std::string& s : env)
            vars.push_back(s.data());
        vars.push_back(nullptr);
    }
    // In the child: standard output to `out` (or /dev/null), input and errors to /dev/null.
    [[noreturn]] void run(int out) const {
        // Opened for reading and writing, since the same descriptor becomes both the input and the
        // outputs.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // This has to come before the closing loop, which also closes `out` itself. The duplicate
        // at 1 does not inherit close-on-exec, so run()'s pipe stays open in the new program
        // although it was made with O_CLOEXEC.
        dup2(out >= 0 ? out : null, 1);
        dup2(null, 2);
        // Nothing else of ours, so that no server keeps a pipe of the caller's open.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // execve returns only when it failed. _exit then leaves without running the parent's exit
        // handlers or flushing its copied stdio buffers a second time. The 127 makes run() return
        // an empty string; launch() does not see it, so there the wait that follows runs out.
        execve(args[0], args.data(), vars.data());
        _exit(127);
    }
};

// The machine's environment without anything that names another session, plus `extra`.
std::vector<std::string>
childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        std::string name = var.substr(0, var.find('='));
        // rfind(prefix, 0) == 0 tests for a leading prefix. This also drops any inherited
        // PULSE_SERVER or PIPEWIRE_RUNTIME_DIR; the server's own values come back from `extra` at
        // the end.
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("PULSE_", 0) == 0 ||
            name.rfind("PIPEWIRE_", 0) == 0 || name == "SDL_AUDIODRIVER")
            continue;
        // A variable that `extra` sets is left out here so that its name appears once in the
        // result: an inherited HOME is skipped and HOME=<folder>/home is appended below. With both
        // present, a lookup would usually find the first, inherited one.
        bool replaced = false;
        for (const auto& [key, value] : extra)
            replaced |= key == name;
        if (!replaced)
            env.push_back(var);
    }
    for (const auto& [key, value] : extra)
        env.push_back(key + "=" + value);
    return env;
}

std::string pipeWireConfig(const std::vector<std::string>& allowed) {
    // Builds a list with a space before each quoted path: /a and /b become ` "/a" "/b"`, which
    // fits between the brackets of access.allowed.
    std::string list;
    for (const std::string& path : allowed)
        list += " \"" + path + "\"";
    // Two values here are relied on by startPipeWire: core.name is the name of the socket file it
    // waits for, and the sink's node.name is what it looks for in pw-metadata's output. With 48000
    // as the only allowed rate, the graph does not switch to a client's rate.
    return R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    link.max-buffers = 16
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access args = { access.allowed = [)" +
           list + R"( ] } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
      args = { factory.name = support.node.driver node.name = Dummy-Driver
               node.group = pipewire.dummy priority.driver = 20000 } }
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = )" +
           std::string(SoundServer::sinkName) + R"(
               node.description = "Bench sink" media.class = Audio/Sink object.linger = true
               audio.position = [ FL FR ] audio.rate = 48000 } }
]
)";
}

} // namespace

// The parameter has been moved from by the time the body runs, so the paths are built from
// folder_, which pulseServer() reads too. This one list feeds the children started by launch() and
// run() as well as adoptEnvironment(), so all of them find the same sockets.
SoundServer::SoundServer(Kind kind, std::string folder) : kind_(kind), folder_(std::move(folder)) {
    environment_ = {{"XDG_RUNTIME_DIR", folder_},
                    {"PIPEWIRE_RUNTIME_DIR", folder_},
                    {"PULSE_RUNTIME_PATH", folder_ + "/pulse"},
                    {"PULSE_SERVER", pulseServer()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder_ + "/bus"},
                    {"HOME", folder_ + "/home"},
                    {"XDG_CONFIG_HOME", folder_ + "/home/config"},
                    {"XDG_STATE_HOME", folder_ + "/home/state"}};
}

std::unique_ptr<SoundServer> SoundServer::start(Kind kind, const std::vector<std::string>& clients,
                                                std::string& why) {
    // A writable array, because mkdtemp replaces the X's in place. The short path also matters: a
    // Unix socket's path is limited to 108 bytes on Linux, and the sockets lie below this folder.
    char folder[] = "/tmp/qm-sound-XXXXXX";
    if (!mkdtemp(folder)) {
        why = "no runtime folder";
        return nullptr;
    }
    // From here on the object owns the folder and whatever gets started. When starting fails
    // halfway, returning null destroys it, and the destructor ends the processes already launched
    // and removes the folder. The constructor is private, hence `new` and not make_unique.
    std::unique_ptr<SoundServer> server(new SoundServer(kind, folder));
    fs::create_directories(std::string(folder) + "/home/config");
    fs::create_directories(std::string(folder) + "/pulse");
    bool up =
        kind == Kind::pipeWire ? server->startPipeWire(clients, why) : server->startPulseAudio(why);
    return up ? std::move(server) : nullptr;
}

SoundServer::~SoundServer() {
    // In reverse, so that a program goes before those it depends on: pipewire-pulse and
    // WirePlumber before pipewire, and the D-Bus daemon last. Each is waited for, which also reaps
    // it, so none is still writing into the folder when that is removed.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        kill(it->second, SIGTERM);
        waitpid(it->second, nullptr, 0);
    }
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, which in a destructor
    // would end the process.
    fs::remove_all(folder_, ignored);
}

// Overwrites existing values, and nothing puts the old ones back. A later server sets the same
// names again, so the latest one adopted is in effect. A test that wants a particular SDL driver
// has to set SDL_AUDIODRIVER after this call, since it is removed here.
void SoundServer::adoptEnvironment() const {
    for (const auto& [key, value] : environment_)
        setenv(key.c_str(), value.c_str(), 1);
    unsetenv("SDL_AUDIODRIVER");
}

std::string SoundServer::pulseServer() const {
    return "unix:" + folder_ + "/pulse/native";
}

// True means only that the fork worked. A program that cannot be executed ends with 127 in the
// child, and the caller notices because the socket or sink it waits for never appears. The pid is
// kept for the destructor.
bool SoundServer::launch(const std::string& name, const std::vector<std::string>& argv) {
    const Exec exec(argv, childEnvironment(environment_));
    pid_t pid = fork();
    if (pid == 0)
        exec.run(-1);
    if (pid < 0)
        return false;
    processes_.push_back({name, pid});
    return true;
}

std::string SoundServer::run(const std::vector<std::string>& argv, double seconds) const {
    int out[2];
    // Close-on-exec keeps the pipe out of programs that another thread may start meanwhile; a
    // stray copy of the write end would hold back the end of file.
    if (pipe2(out, O_CLOEXEC) != 0)
        return {};
    const Exec exec(argv, childEnvironment(environment_));
    pid_t pid = fork();
    if (pid == 0)
        exec.run(out[1]);
    // The parent's copy of the write end has to go, or read() would never report the end of the
    // output.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return {};
    }
    std::string text;
    bool ended = false; // the program closed its output: it is ending
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    char buffer[65536];
    for (;;) {
        // Worked out anew each round, so neither signals nor a steady trickle of output extend the
        // deadline. The cast cuts off fractions: with 0.4 ms left the count is 0, poll is skipped
        // and the loop ends as a timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{out[0], POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = read(out[0], buffer, sizeof buffer);
        // poll also wakes when the program closes its output without writing more; read then
        // returns 0, the one ending that counts as success. A negative result leaves `ended`
        // false.
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    // After a timeout or an error the program may still be running, and it is told to end before
    // the wait below.
    if (!ended)
        kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Partial output is dropped: text comes back only after end of file and exit status 0. A
    // caller therefore cannot tell a failed program from one that printed nothing.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

std::vector<nlohmann::json> SoundServer::outputStreams() const {
    std::vector<nlohmann::json> streams;
    // With exceptions off, text that is not JSON gives a discarded value, which is no array. An
    // empty string from a failed run() ends the same way, with no streams.
    auto dump = nlohmann::json::parse(run({"/usr/bin/pw-dump"}), nullptr, false);
    if (!dump.is_array())
        return streams;
    for (const auto& object : dump) {
        // The order of the checks matters: value() throws on anything but an object, and
        // operator[] on a const object requires the key to exist, so each level is tested before
        // it is entered.
        if (!object.is_object() || object.value("type", "") != "PipeWire:Interface:Node" ||
            !object.contains("info") || !object["info"].is_object() ||
            !object["info"].contains("props") || !object["info"]["props"].is_object())
            continue;
        const auto& props = object["info"]["props"];
        if (props.value("media.class", "") == "Stream/Output/Audio")
            streams.push_back(props);
    }
    return streams;
}

// Checks that every program is there before starting any, then brings them up one after another,
// each waiting for a sign of life from the one before. On failure it only sets `why`; cleaning up
// is left to the destructor.
bool SoundServer::startPipeWire(const std::vector<std::string>& clients, std::string& why) {
    for (const char* program :
         {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
          "/usr/bin/pw-dump", "/usr/bin/pw-metadata", "/usr/bin/dbus-daemon"}) {
        if (!executable(program)) {
            why = std::string(program) + " is not installed (scripts/setup.sh)";
            return false;
        }
    }
    // The paths must be spelled exactly as the programs are started below and in run(). This
    // process is listed too, since a test plays through the server as a client itself.
    std::vector<std::string> allowed = {"/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
                                        "/usr/bin/pw-dump", "/usr/bin/pw-metadata", ownCommand()};
    allowed.insert(allowed.end(), clients.begin(), clients.end());
    const std::string config = folder_ + "/pipewire.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // pipewire reads it.
    std::ofstream(config) << pipeWireConfig(allowed);
    chmod(folder_.c_str(), 0700);
    // The bus comes first because the later programs get its address in their environment.
    // --nofork keeps the daemon under the pid that launch() recorded; if it forked, the destructor
    // would signal the wrong process.
    if (!launch("dbus-daemon", {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--address=unix:path=" + folder_ + "/bus"}) ||
        !waitFor([&] { return fs::exists(folder_ + "/bus"); }, 5)) {
        why = "its D-Bus session did not start";
        return false;
    }
    if (!launch("pipewire", {"/usr/bin/pipewire", "-c", config}) ||
        !waitFor([&] { return fs::exists(folder_ + "/pipewire-0"); }, 5)) {
        why = "pipewire did not start";
        return false;
    }
    // WirePlumber is ready once it has made the null sink the default.
    if (!launch("wireplumber", {"/usr/bin/wireplumber"}) ||
        !waitFor(
            [&] {
                // Each attempt may take 2 s, so the wait can outlast its 10 s: an attempt begun
                // just before the deadline plus the closing one make about 14 s.
                return run({"/usr/bin/pw-metadata", "-n", "default"}, 2).find(sinkName) !=
                       std::string::npos;
            },
            10)) {
        why = "WirePlumber did not make the null sink the default";
        return false;
    }
    if (!launch("pipewire-pulse", {"/usr/bin/pipewire-pulse"}) ||
        !waitFor([&] { return fs::exists(folder_ + "/pulse/native"); }, 5)) {
        why = "pipewire-pulse did not start";
        return false;
    }
    return true;
}

// The server stays in the foreground, under the recorded pid, and the idle time of -1 keeps it
// from leaving while no client is connected. The socket path given to the module has to match
// pulseServer().
bool SoundServer::startPulseAudio(std::string& why) {
    if (!executable("/usr/bin/pulseaudio") || !executable("/usr/bin/pactl")) {
        why = "pulseaudio or pactl is not installed (scripts/setup.sh)";
        return false;
    }
    // No default script: only the local socket and the null sink, nothing on the network.
    if (!launch("pulseaudio",
                {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                 "--use-pid-file=no", "--log-target=stderr", "-L",
                 "module-native-protocol-unix auth-anonymous=1 socket=" + folder_ + "/pulse/native",
                 "-L",
                 std::string("module-null-sink rate=48000 channels=2 sink_name=") + sinkName})) {
        why = "pulseaudio did not start";
        return false;
    }
    // One check covers both conditions: until the server answers, pactl fails and run() returns an
    // empty string, and afterwards the sink's name must appear among the server's details.
    if (!waitFor(
            [&] {
                return run({"/usr/bin/pactl", "info"}, 2).find(sinkName) != std::string::npos;
            },
            10)) {
        why = "pulseaudio did not come up with its null sink";
        return false;
    }
    return true;
}

} // namespace qm::testing
