// The Linux backends that need no network: bundle lookups in a made-up app folder, TXT
// wire form, files, log and queues.
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Integration/MainLoop.h"
#include "Linux/Core/GLibMainQueue.h"
#include "Linux/Core/LinuxBundle.h"
#include "Linux/Core/LinuxDevice.h"
#include "Linux/Core/LinuxFileSystem.h"
#include "Linux/Core/StderrLog.h"
#include "Linux/Core/ThreadQueueFactory.h"
#include "ServiceBrowser.h"
#include "TempFolder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file cannot be opened, so a missing file and an empty one look
// the same to the caller.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, since a stream creates none. The unnamed stream closes at the
// end of its statement, so the whole text is in the file when this returns, and older content is
// replaced.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Base of the bundle and file system tests, which use it under two alias names. GoogleTest builds
// a new object for each test, so none sees the files of another.
class TempFolder : public testing::Test {
protected:
    fakes::TempFolder folder;
    // Initialised from folder, so it has to be declared after it.
    fs::path root{folder.path()};
};

// --- bundle ---

using LinuxBundleTest = TempFolder;

// The texts name a Linux machine "device", and the gates answer what Linux has: the engine
// and the audio monitor run, and no local-network permission exists to be granted.
TEST(LinuxDevice, AnswersForLinux) {
    LinuxDevice device;
    EXPECT_EQ(device.word(), "device");
    EXPECT_TRUE(device.system().isLinux());
    EXPECT_TRUE(device.system().runsEngine());
    EXPECT_FALSE(device.system().asksForLocalNetwork());
}

TEST_F(LinuxBundleTest, FindsResourcesFilesAndFolders) {
    writeFile(root / "demo" / "index.html", "<html></html>");
    writeFile(root / "nodejs-project" / "main.js", "");
    fs::create_directories(root / "web");
    // The trailing slash is given on purpose: the paths that come back must not carry it, nor
    // double it before "/Frameworks".
    LinuxBundle bundle(root.string() + "/");
    EXPECT_EQ(bundle.bundlePath(), root.string());
    EXPECT_EQ(bundle.privateFrameworksPath(), root.string() + "/Frameworks");
    EXPECT_EQ(bundle.pathForResource("index", "html", "demo"), (root / "demo/index.html").string());
    EXPECT_EQ(bundle.pathForResource("main", "js", "nodejs-project"),
              (root / "nodejs-project/main.js").string());
    // With an empty extension the bare name is looked up, and a folder is as good a match as a
    // file.
    EXPECT_EQ(bundle.pathForResource("web", ""), (root / "web").string());
    // Three ways to miss: another extension, no subfolder given, and a name that is absent from a
    // folder that exists.
    EXPECT_FALSE(bundle.pathForResource("index", "htm", "demo"));
    EXPECT_FALSE(bundle.pathForResource("index", "html"));
    EXPECT_FALSE(bundle.pathForResource("missing", "", "web"));
    auto url = bundle.urlForResource("index", "html", "demo");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->filePath(), (root / "demo/index.html").string());
}

TEST_F(LinuxBundleTest, ReadsTheShortVersionOnlyWhenItIsText) {
    LinuxBundle bundle(root.string());
    // No Info.json exists yet, which counts as having no version.
    EXPECT_FALSE(bundle.shortVersion());
    struct Case {
        const char* info;
        std::optional<std::string> version;
    };
    // The same bundle object answers for each row although the file changes under it, so
    // shortVersion has to look at the file anew on each call. A JSON number, an array at the top
    // and broken JSON all give no version.
    for (const Case& c : {Case{R"({"CFBundleShortVersionString": "1.4"})", "1.4"},
                          Case{R"({"CFBundleShortVersionString": 1.4})", std::nullopt},
                          Case{R"({"other": "1.4"})", std::nullopt},
                          Case{R"(["1.4"])", std::nullopt}, Case{"{not json", std::nullopt}}) {
        writeFile(root / "Info.json", c.info);
        EXPECT_EQ(bundle.shortVersion(), c.version) << c.info;
    }
}

// A relative folder is taken from the bundle's own folder and its dots are resolved:
// "lib/quillmere" with "../../share/quillmere" gives "share/quillmere" under the root. An absolute
// one is used as it is. An empty, non-text or missing value, or broken JSON, falls back to the
// bundle folder.
TEST_F(LinuxBundleTest, LooksUpResourcesInTheFolderInfoJsonNames) {
    // An installed program: the programs in lib/quillmere, its resources in share/quillmere.
    fs::path app = root / "lib" / "quillmere";
    writeFile(root / "share" / "quillmere" / "demo" / "index.html", "<html></html>");
    struct Case {
        std::string info;
        fs::path resources;
    };
    for (const Case& c :
         {Case{R"({"QMResourceFolder": "../../share/quillmere"})", root / "share" / "quillmere"},
          Case{R"({"QMResourceFolder": "../../share/quillmere/"})", root / "share" / "quillmere"},
          Case{R"({"QMResourceFolder": ")" + (root / "share" / "quillmere").string() + R"("})",
               root / "share" / "quillmere"},
          Case{R"({"QMResourceFolder": ""})", app}, Case{R"({"QMResourceFolder": 1})", app},
          Case{R"({"CFBundleShortVersionString": "1.4"})", app}, Case{"{not json", app}}) {
        writeFile(app / "Info.json", c.info);
        LinuxBundle bundle(app.string());
        EXPECT_EQ(bundle.resourcePath(), c.resources.string()) << c.info;
        // Only the resources move: the bundle path and the frameworks path stay with the programs.
        EXPECT_EQ(bundle.bundlePath(), app.string()) << c.info;
        EXPECT_EQ(bundle.privateFrameworksPath(), (app / "Frameworks").string()) << c.info;
        // The demo page exists only under share, so the rows that fall back to the bundle folder
        // expect nothing to be found.
        auto demo = c.resources / "demo" / "index.html";
        EXPECT_EQ(bundle.pathForResource("index", "html", "demo"),
                  fs::exists(demo) ? std::optional(demo.string()) : std::nullopt)
            << c.info;
    }
}

TEST(LinuxBundle, DefaultsToTheExecutablesFolder) {
    // canonical() resolves symbolic links, so the bundle has to report the real folder even when
    // the build folder is reached through a link.
    EXPECT_EQ(LinuxBundle().bundlePath(), fs::canonical(QM_TEST_DIR).string());
}

// --- files ---

using LinuxFileSystemTest = TempFolder;

TEST_F(LinuxFileSystemTest, TemporaryFolderIsPrivate) {
    std::string folder = LinuxFileSystem::privateTemporaryFolder(root.string() + "/");
    // The user id is part of the name, so users who share a base folder get separate ones: id 1000
    // gives "quillmere-1000/". The slash after the base is optional, the one at the end of the
    // result is not.
    EXPECT_EQ(folder, root.string() + "/quillmere-" + std::to_string(getuid()) + "/");
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A second call finds the folder already there with the right mode and returns it again.
    EXPECT_EQ(LinuxFileSystem::privateTemporaryFolder(root.string()), folder);
}

TEST_F(LinuxFileSystemTest, TemporaryFolderAvoidsOneOthersCanReach) {
    std::string shared = root.string() + "/quillmere-" + std::to_string(getuid());
    fs::create_directories(root / "elsewhere");
    // The link sits exactly where the folder would go. It is not followed, although it leads to a
    // folder of the same user.
    fs::create_directory_symlink(root / "elsewhere", shared);
    std::string viaLink = LinuxFileSystem::privateTemporaryFolder(root.string());
    EXPECT_NE(viaLink, shared + "/");
    // rfind with position 0 is a "starts with" test: the substitute has the usual name, then "-"
    // and more.
    EXPECT_EQ(viaLink.rfind(shared + "-", 0), 0u) << viaLink;

    // Removes the link itself; the folder it points to stays.
    fs::remove(shared);
    fs::create_directory(shared);
    // Set with chmod because the umask would take bits away from the mode at creation.
    chmod(shared.c_str(), 0777);
    std::string open = LinuxFileSystem::privateTemporaryFolder(root.string());
    EXPECT_NE(open, shared + "/");
    struct stat info;
    ASSERT_EQ(stat(open.c_str(), &info), 0);
    // The substitute is a folder of its own with the private mode, not the open one.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LinuxFileSystemTest, CreatesFoldersWithParentsAndSetsEnvironment) {
    LinuxFileSystem files;
    std::string deep = (root / "a" / "b" / "c").string();
    EXPECT_FALSE(files.fileExists(deep));
    EXPECT_TRUE(files.createDirectory(deep));
    EXPECT_TRUE(files.fileExists(deep));
    // A folder that already exists counts as success, so callers need not check first.
    EXPECT_TRUE(files.createDirectory(deep));
    writeFile(root / "file", "x");
    // A regular file stands where a parent folder is needed; the answer is false and no exception.
    EXPECT_FALSE(files.createDirectory((root / "file" / "sub").string()));

    std::string documents = files.documentsDirectory();
    EXPECT_FALSE(documents.empty());
    // The two folders differ in form: documents comes without a slash at the end, temporary with
    // one. Code that joins names to them depends on this.
    EXPECT_NE(documents.back(), '/');
    std::string temp = files.temporaryDirectory();
    EXPECT_EQ(temp.back(), '/');

    files.setEnvironment("QM_TEST_VALUE", "1");
    files.setEnvironment("QM_TEST_VALUE", "two");
    EXPECT_STREQ(std::getenv("QM_TEST_VALUE"), "two");
    // The environment belongs to the whole process, so the value would otherwise reach the tests
    // that run later.
    unsetenv("QM_TEST_VALUE");
}

// --- TXT records ---

TEST(TxtRecord, ParsesTheWireForm) {
    using Map = std::map<std::string, Bytes>;
    struct Case {
        const char* what;
        Bytes wire;
        Map entries;
    };
    // Some literals are split after the length byte because a hex escape swallows the hex digits
    // that follow it, such as the "f" of "flag". The row with a zero byte passes its size, 8, as
    // the text would otherwise end there. In the truncated row \x09 promises nine bytes and only
    // six follow, so that string is dropped and the ones before it are kept.
    const std::vector<Case> cases = {
        {"two entries", Bytes("\x0cip=127.0.0.2\x09port=9000"),
         Map{{"ip", "127.0.0.2"}, {"port", "9000"}}},
        {"key without =",
         Bytes("\x04"
               "flag"),
         Map{{"flag", ""}}},
        {"empty value", Bytes("\x05port="), Map{{"port", ""}}},
        {"= inside value",
         Bytes("\x05"
               "a=b=c"),
         Map{{"a", "b=c"}}},
        {"empty key and empty string skipped", Bytes("\x02=x\x00\x03k=v", 8), Map{{"k", "v"}}},
        {"first of a key counts", Bytes("\x03k=1\x03k=2"), Map{{"k", "1"}}},
        {"truncated string ends the record", Bytes("\x03k=1\x09port=9"), Map{{"k", "1"}}},
        {"bytes kept as they are", Bytes("\x04ip=\xff"), Map{{"ip", "\xff"}}},
        {"nothing", Bytes(), Map{}},
        {"one empty string", Bytes(1, '\0'), Map{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dictionaryFromTXTRecordData(c.wire), c.entries) << c.what;
}

TEST(TxtRecord, BuildsWhatItParses) {
    std::map<std::string, Bytes> entries{
        {"ip", "127.0.0.2,127.0.0.3"}, {"port", ""}, {"x", "\xff"}};
    Bytes wire = txtRecordData(entries);
    // The map is ordered, so "ip" is written first. Its string is 3 + 19 = 22 bytes, hence the
    // length byte \x16, and 23 bytes with it.
    EXPECT_EQ(wire.substr(0, 23), Bytes("\x16ip=127.0.0.2,127.0.0.3"));
    EXPECT_EQ(dictionaryFromTXTRecordData(wire), entries);
    // A TXT record must hold at least one string, so no entries become one empty string, a single
    // zero byte, rather than no data.
    EXPECT_EQ(txtRecordData({}), Bytes(1, '\0'));
}

TEST(TxtRecord, LeavesOutWhatCannotBeEncoded) {
    // A length byte reaches 255. "long=" and 251 bytes make 256, one too many, while "fits=" and
    // 250 make exactly 255. A key with "=" in it would be split in the wrong place when read, and
    // an empty key is skipped by the reader.
    std::map<std::string, Bytes> entries{
        {"long", std::string(251, 'v')}, {"fits", std::string(250, 'v')}, {"a=b", "c"}, {"", "e"}};
    auto back = dictionaryFromTXTRecordData(txtRecordData(entries));
    EXPECT_EQ(back, (std::map<std::string, Bytes>{{"fits", std::string(250, 'v')}}));
}

// --- log ---

TEST(StderrLog, WritesWholeLinesFromManyThreads) {
    // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
    char path[] = "/tmp/qm-log-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The redirection is made on the descriptor, so it catches output however the log writes it.
    // The copy kept here is what brings the real stderr back.
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    {
        StderrLog log;
        std::vector<std::thread> threads;
        // Four threads with 300 lines each give the 1200 expected below. The long tail of x makes
        // a line that was written in pieces likely to be torn by another thread.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 300; ++i)
                    log.line("Quillmere: thread " + std::to_string(t) + " line " +
                             std::to_string(i) + " " + std::string(200, 'x'));
            });
        // Joining first makes the line after it the last one in the file.
        for (auto& thread : threads)
            thread.join();
        log.line("Quillmere: “typographic” … text");
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::istringstream lines(readFile(path));
    unlink(path);
    std::string line;
    int count = 0;
    // The number expected next from each thread. Threads may interleave in any way, but each one's
    // own lines must count up from 0.
    std::map<int, int> next;
    // The order of the two conditions matters: after 1200 lines getline still runs once more and
    // leaves the closing line in "line", then the count ends the loop. The last check below reads
    // it from there.
    while (std::getline(lines, line) && count < 1200) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "Quillmere: thread %d line %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        // One space and 200 x are the 201 characters at the end.
        EXPECT_EQ(line.substr(line.size() - 201), " " + std::string(200, 'x'));
        ++count;
    }
    EXPECT_EQ(count, 1200);
    EXPECT_EQ(line, "Quillmere: “typographic” … text") << "the last line, exactly";
}

// --- queues ---

using mainloop::spinUntil;

TEST(GLibMainQueue, RunsBlocksInOrderOnTheLoopThreadFromAnyThread) {
    GLibMainQueue main;
    std::vector<int> order;
    std::atomic<bool> sameThread{true};
    auto loopThread = std::this_thread::get_id();
    for (int i = 0; i < 50; ++i)
        main.async([&, i] { order.push_back(i); });
    // This thread is joined before the loop turns, so its block is queued behind the 50 others and
    // must come out last. The vector needs no lock because the blocks that touch it run only on
    // the loop thread.
    std::thread other([&] {
        main.async([&] {
            sameThread = std::this_thread::get_id() == loopThread;
            order.push_back(100);
        });
    });
    other.join();
    EXPECT_TRUE(order.empty()) << "async never runs before the loop turns";
    ASSERT_TRUE(spinUntil([&] { return order.size() == 51; }));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(order[50], 100);
    EXPECT_TRUE(sameThread);
}

TEST(GLibMainQueue, DelayedBlocksAndTimersRunAndStop) {
    GLibMainQueue main;
    double start = main.now();
    // Zero stands for "not run yet" in the wait below.
    double ranAt = 0;
    main.after(0.02, [&] { ranAt = main.now(); });
    ASSERT_TRUE(spinUntil([&] { return ranAt > 0; }));
    // Leaves 2 ms of slack between the timer and the clock of now(), so 18 ms is enough to pass.
    EXPECT_GE(ranAt - start, 0.02 - 0.002);

    int ticks = 0;
    // Declared before the timer is made so that its block can refer to it. The block first runs
    // when the loop turns, and by then the handle is assigned.
    std::shared_ptr<Timer> timer;
    timer = main.every(0.005, [&] {
        if (++ticks == 3)
            timer->invalidate();
    });
    bool settled = false;
    // 0.1 s leaves room for about 20 ticks of 5 ms, so a count that is still 3 shows that
    // invalidate() holds, even when called from the timer's own block.
    main.after(0.1, [&] { settled = true; });
    ASSERT_TRUE(spinUntil([&] { return settled; }));
    EXPECT_EQ(ticks, 3);

    int dropped = 0;
    // The returned handle is dropped at the end of this statement, and the timer goes with it. The
    // 0.05 s that follow would have room for about ten ticks.
    main.every(0.005, [&] { ++dropped; });
    settled = false;
    main.after(0.05, [&] { settled = true; });
    ASSERT_TRUE(spinUntil([&] { return settled; }));
    EXPECT_EQ(dropped, 0) << "a timer whose handle is gone does not tick";
}

TEST(ThreadQueueFactory, RunsBlocksInOrderOnOneNamedThread) {
    ThreadQueueFactory factory;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    // Linux thread names hold 15 characters and a terminating zero. The label is longer, so it has
    // to be cut to "quillmere.pcm.w"; the system refuses a longer name instead of cutting it.
    char name[16] = {};
    {
        // The queue goes away at the closing brace, and the checks after it rely on that: nothing
        // else waits for the blocks, which write to locals without a lock.
        auto queue = factory.makeSerialQueue("quillmere.pcm.with.a.long.label");
        queue->async([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        for (int i = 0; i < 100; ++i)
            queue->async([&, i] {
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
    }
    // Going away, the queue ran everything queued on it.
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_STREQ(name, "quillmere.pcm.w");
}

TEST(ThreadQueueFactory, QueueReleasedByItsOwnBlockDoesNotDeadlock) {
    ThreadQueueFactory factory;
    auto queue = factory.makeSerialQueue("quillmere.self");
    std::atomic<bool> ran{false};
    // Taken before the capture below moves the handle away, since "queue" is empty by the time
    // async is called.
    auto* raw = queue.get();
    raw->async([held = std::move(queue), &ran]() mutable {
        // Drops the last handle on the queue's own thread. A queue that joined its thread at this
        // point would wait for itself.
        held.reset();
        ran = true;
    });
    // Nothing is left to wait on once the queue is gone, so the flag is polled, for about five
    // seconds at most.
    for (int i = 0; i < 5000 && !ran; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran);
}

// What the platform does before its backends go: a block still queued on a queue that only
// the block itself holds (a monitor's last reset) runs before finishQueued returns.
TEST(ThreadQueueFactory, FinishQueuedWaitsForBlocksOfQueuesNobodyElseHolds) {
    ThreadQueueFactory factory;
    std::promise<void> go;
    std::atomic<bool> ran{false};
    {
        auto queue = factory.makeSerialQueue("quillmere.last");
        // Holds the queue's thread until go is set, so the next block is certain to be still
        // waiting when the test's own handle goes. The shared future keeps the lambda copyable.
        queue->async([started = go.get_future().share()] { started.wait(); });
        // This copy is the last handle once the scope ends; the block then releases its own queue
        // while running.
        queue->async([held = queue, &ran]() mutable {
            held.reset();
            ran = true;
        });
    }
    go.set_value();
    factory.finishQueued(10);
    // Checked without polling: finishQueued itself has to have waited for the block.
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace qm
