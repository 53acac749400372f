// The built program in direct mode, with its engine on 127.0.0.1:8080 of a network namespace
// of its own: a page that keeps the bridge busy while the monitor plays, the signals that end
// it while the engine starts, and a port another program holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "EndToEnd.h"

namespace qm::endtoend {
namespace {

namespace fs = std::filesystem;

constexpr double patience = 60; // seconds for WebKit's and the engine's first start

#ifdef QM_SANITIZED
// Under the sanitizers a message costs the main thread about ten times as much.
constexpr int burst = 4;
#else
constexpr int burst = 40;
#endif

// The engine's page replaced by one that starts the monitor, turns green once it plays, and
// then posts volume messages as fast as its timers let it: BURST every 5 ms (about 5,000 a
// second with 40), each with a text of a kilobyte or so (one of the keys the bridge hands the
// app), which becomes a JavaScript string in the program's own process.
std::string floodPage() {
    return R"(<!doctype html>
<html><head><title>flood</title></head><body style="margin:0;background:#102030;color:#fff">
<h1 id="sent">0</h1>
<script>
const audio = window.webkit.messageHandlers.qmAudio;
let sent = 0;
window.__qmAudio = (event) => {
  if (event.event === 'status' && event.playing) document.body.style.background = '#20c040';
};
audio.postMessage({cmd: 'start', path: '/monitor'});
function flood() {
  for (let i = 0; i < )" +
           std::to_string(burst) + R"(; i++)
    audio.postMessage({cmd: 'volume', value: (sent++ % 100) / 100, text: String(sent).repeat(256)});
  document.getElementById('sent').textContent = sent;
  setTimeout(flood, 5);
}
flood();
</script></body></html>
)";
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An app folder of the test's own: a copy of the program (the app folder is found from the
// executable's own path), the build's engine, script and resources, and `page` as the page
// the engine serves.
std::string appFolderWithPage(const fakes::TempFolder& folder, const std::string& page) {
    std::string app = folder.addFolder("app");
    fs::copy_file(QM_APP_DIR "/quillmere", app + "/quillmere");
    fs::permissions(app + "/quillmere", fs::perms::owner_exec, fs::perm_options::add);
    for (const char* item : {"Info.json", "config", "demo", "nodejs-project"})
        fs::create_symlink(std::string(QM_APP_DIR "/") + item, app + "/" + item);
    fs::create_directories(app + "/Frameworks");
    for (const char* item : {"NodeMobile.framework", "WebProcess"})
        fs::create_symlink(std::string(QM_APP_DIR "/Frameworks/") + item,
                           app + "/Frameworks/" + item);
    folder.addFile("app/web/index.html", page);
    return app + "/quillmere";
}

struct Range {
    unsigned long from;
    unsigned long to;
};

// The memory a process reads and writes, in mappings of at most `largest` bytes (what it only
// reserves without access, as JavaScriptCore does by the gigabyte, is left out).
std::vector<Range>
writableMemory(pid_t pid, unsigned long largest = std::numeric_limits<unsigned long>::max()) {
    std::vector<Range> ranges;
    std::istringstream maps(contents("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    while (std::getline(maps, line)) {
        Range r{};
        char access[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &r.from, &r.to, access) == 3 &&
            std::string_view(access).starts_with("rw") && r.to - r.from <= largest)
            ranges.push_back(r);
    }
    return ranges;
}

bool inside(const std::vector<Range>& ranges, unsigned long address) {
    for (const Range& r : ranges)
        if (address >= r.from && address < r.to)
            return true;
    return false;
}

// Every process the program started (WebKit's), by the kernel's lists of children.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> all;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream children(contents(task.path().string() + "/children"));
        for (pid_t child; children >> child;) {
            all.push_back(child);
            for (pid_t grandchild : descendants(child))
                all.push_back(grandchild);
        }
    }
    return all;
}

// The collections JavaScriptCore logged (JSC_logGC) for heaps of the program's own process:
// WebKit's processes log to the same stderr, and a heap is told apart by its address, which
// lies in the memory of the process it belongs to. A web process also keeps tens of gigabytes
// writable that it never touches (its allocator's cages), where an address of the program's
// may lie by chance: a heap counts as a web process's only inside its ordinary mappings.
int collectionsInProcess(const std::string& log, pid_t pid) {
    std::map<unsigned long, int> byHeap;
    const std::string mark = "[GC<0x";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        char* end = nullptr;
        unsigned long heap = std::strtoul(log.c_str() + at + mark.size(), &end, 16);
        if (std::string_view(end).starts_with(">: START"))
            ++byHeap[heap];
    }
    std::vector<Range> own = writableMemory(pid);
    std::vector<std::vector<Range>> others;
    for (pid_t child : descendants(pid))
        others.push_back(writableMemory(child, 1ul << 30));
    int count = 0;
    for (const auto& [heap, collections] : byHeap) {
        bool elsewhere = false;
        for (const auto& ranges : others)
            elsewhere = elsewhere || inside(ranges, heap);
        if (inside(own, heap) && !elsewhere)
            count += collections;
    }
    return count;
}

class DirectMode : public EndToEndTest {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "a private network namespace needs root";
    }

    // Runs a command in the program's network namespace; what it printed.
    std::string inNamespace(const std::vector<std::string>& argv) {
        std::vector<std::string> command{"nsenter",
                                         "--net=/proc/" + std::to_string(pid()) + "/ns/net"};
        command.insert(command.end(), argv.begin(), argv.end());
        return output(command);
    }
    bool engineAnswers() {
        return !inNamespace({"curl", "-sf", "http://127.0.0.1:8080/manifest.webmanifest"}).empty();
    }
    // The program's own connection to the engine's monitor, once its stream is open.
    bool streamOpen() {
        std::string sockets =
            inNamespace({"ss", "-Htnp", "state", "established", "dport", "=", ":8080"});
        return sockets.find("pid=" + std::to_string(pid()) + ",") != std::string::npos;
    }
    // The main thread answers a call on the session bus (the application's actions are
    // listed there); 20 s at most.
    bool mainThreadAnswers() {
        return runToEnd({"gdbus", "call", "--session", "--dest", "org.quillmere.Quillmere",
                         "--object-path", "/org/quillmere/Quillmere", "--method",
                         "org.gtk.Actions.List", "--timeout", "20"}) == 0;
    }
    // The addresses something listens on in the program's namespace.
    std::vector<std::string> listening() {
        std::istringstream lines(inNamespace({"ss", "-Hltnu"}));
        std::vector<std::string> addresses;
        for (std::string netid, state, receive, send, local;
             lines >> netid >> state >> receive >> send >> local;) {
            addresses.push_back(local);
            lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        return addresses;
    }
};

// JavaScriptCore suspends the main thread with a signal for each garbage collection, and the
// page's messages become JavaScript values in this process; with the engine's runtime holding
// the same signal, the window hung for good within seconds of this page and a debugger opened.
TEST_F(DirectMode, APageFloodingTheBridgeWhileTheMonitorPlaysNeverStallsTheProgram) {
    startSessionBus();
    start(desk, {.privateNetwork = true,
                 .program = appFolderWithPage(home, floodPage()),
                 .environment = {"JSC_logGC=1"}});
    ASSERT_TRUE(waitUntil([&] { return streamOpen() || !running(); }, patience) && running())
        << appErrors();

    // About 30 s of the flood, the main thread asked once a second.
    int answered = 0;
    while (answered < 30 && running() && mainThreadAnswers()) {
        ++answered;
        waitUntil([] { return false; }, 1);
    }
    ASSERT_TRUE(running()) << appErrors();
    EXPECT_EQ(answered, 30) << "the main thread stopped answering";
    EXPECT_GE(collectionsInProcess(appErrors(), pid()), 10)
        << "collections in the program's own process while the page posted";
    EXPECT_EQ(listening(), std::vector<std::string>{"127.0.0.1:8080"}) << "the engine only";
    EXPECT_EQ(appErrors().find("Debugger listening"), std::string::npos);
    EXPECT_TRUE(streamOpen());
#ifdef QM_SANITIZED
    // A sanitizer's main thread on a loaded machine does not keep up with this flood, and GTK
    // draws the window at a lower priority than the messages are handled: the picture is kept,
    // not judged.
    screenshot("direct-flood-desk");
#else
    // The web process may be a while behind with its frames: the page counts as shown playing
    // once a screenshot has it.
    EXPECT_TRUE(waitUntil(
        [&] { return share(screenshot("direct-flood-desk"), 0x20, 0xc0, 0x40) > 0.5; }, patience))
        << "playing";
#endif
    EXPECT_EQ(stop(), 0) << appErrors();
}

// SIGTERM and SIGINT end the program as closing its window does, also while the engine's
// runtime is starting (it used to put every signal back to its default action then).
TEST_F(DirectMode, SignalsWhileTheEngineStartsCloseTheProgramCleanly) {
    struct Case {
        const char* moment;
        int signal;
    };
    const Case cases[] = {{"engine thread started", SIGTERM},
                          {"engine thread started", SIGINT},
                          {"engine answering", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + ", " + strsignal(c.signal));
        start(desk, {.privateNetwork = true});
        std::string tasks = "/proc/" + std::to_string(pid()) + "/task";
        auto engineThread = [&] {
            std::error_code error;
            for (const auto& task : fs::directory_iterator(tasks, error))
                if (contents(task.path().string() + "/comm") == "Quillmere engin\n")
                    return true;
            return false;
        };
        bool answering = std::string(c.moment) == "engine answering";
        // Looked at every 20 ms: the engine takes about half a second to start.
        ASSERT_TRUE(
            waitUntil([&] { return (answering ? engineAnswers() : engineThread()) || !running(); },
                      patience) &&
            running())
            << appErrors();
        kill(pid(), c.signal);
        waitUntil([&] { return !running(); }, patience);
        EXPECT_EQ(stop(), 0) << appErrors();
    }
}

// Port 8080 held by another program on this machine: the engine cannot listen there, ends with
// the status that says so, and the direct panel names the conflict.
TEST_F(DirectMode, ThePortOfTheEngineHeldByAnotherProgramIsNamed) {
    // The other program, in a network namespace of the test's own: it takes every connection
    // to 127.0.0.1:8080 and closes it at once.
    const std::string ready = home.path() + "/other.out";
    mainloop::ChildProcess other({"unshare", "--net", "sh", "-c",
                                  "ip link set lo up && exec /usr/bin/python3 -c '"
                                  "import socket\n"
                                  "s = socket.create_server((\"127.0.0.1\", 8080))\n"
                                  "print(\"ready\", flush=True)\n"
                                  "while True: s.accept()[0].close()'"},
                                 ready);
    ASSERT_TRUE(waitUntil([&] { return contents(ready).find("ready") != std::string::npos; }, 20))
        << "the other program did not listen";
    startAccessibilityBus();
    start(desk, {.networkOf = other.pid()});
    // The engine's start takes a while on a busy machine (and far longer under the sanitizers).
    ASSERT_TRUE(waitUntil(
        [&] {
            return appErrors().find("Quillmere: cannot listen on 127.0.0.1:8080: the port is "
                                    "already in use") != std::string::npos ||
                   !running();
        },
        patience))
        << appErrors();
    const std::string conflict = "Another program is using port 8080 on this device: the engine "
                                 "cannot listen on 127.0.0.1:8080.";
    auto shownNow = shown(conflict);
    screenshot("engine-port-taken-desk");
    EXPECT_NE(find(shownNow, "label", conflict), nullptr) << describe(shownNow) << appErrors();
    EXPECT_NE(find(shownNow, "label", "Quillmere couldn\u2019t start on this device."), nullptr);
    EXPECT_EQ(stop(), 0) << appErrors();
}

} // namespace
} // namespace qm::endtoend
