// The real engine: the app folder's runtime library runs the app folder's server script on
// the engine thread of this process, and the program's own probe (libsoup, on the GLib main
// loop) finds the Quillmere manifest at the engine's URL.
//
// The runtime never returns while it serves and installs its own signal handlers, so this
// binary has its own main(): it reports, removes its folder and leaves by _Exit.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "AppModel.h"
#include "Bundle.h"
#include "EmbeddedEngine.h"
#include "LinuxPlatform.h"
#include "Queue.h"

namespace qm {
namespace {

std::string scratch;

bool loopbackPortFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As libuv binds: connections of an earlier run still in TIME_WAIT do not count.
    int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// Runs the GLib main loop until `done` holds; blocks queued by the platform run here.
template <typename Condition> void runMainLoopUntil(Condition done) {
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

TEST(EngineTest, AppFolderRuntimeServesTheManifestOfTheRealScript) {
    if (!loopbackPortFree(EmbeddedEngine::port))
        GTEST_SKIP() << "127.0.0.1:" << EmbeddedEngine::port
                     << " is taken by another program, so the engine cannot listen there";

    // The engine thread keeps using the log and the main queue: they stay for the process.
    auto* backends = new LinuxPlatform(
        {.settingsPath = scratch + "/settings.ini", .appFolder = std::string(QM_APP_DIR)});
    Platform& platform = backends->platform();
    ASSERT_TRUE(EmbeddedEngine::inThisBuild(platform))
        << "the app folder " << QM_APP_DIR << " lacks the runtime, main.js or web/";
    ASSERT_TRUE(EmbeddedEngine::loaded(platform));
    ASSERT_TRUE(platform.files.fileExists(QM_APP_DIR "/nodejs-project/node_modules"));

    EmbeddedEngine::startIfNeeded(platform);

    // Probed as direct mode does: every 0.5 s, at most 61 times, until it answers or stops.
    std::optional<bool> answered;
    std::function<void(int)> probe = [&](int triesLeft) {
        AppModel::answers(platform, EmbeddedEngine::url(), [&, triesLeft](bool ok) {
            if (ok || triesLeft == 0 || EmbeddedEngine::exitCode())
                answered = ok;
            else
                platform.main.after(0.5, [&, triesLeft] { probe(triesLeft - 1); });
        });
    };
    probe(60);
    runMainLoopUntil([&] { return answered.has_value(); });

    ASSERT_FALSE(EmbeddedEngine::exitCode())
        << "the engine stopped with " << *EmbeddedEngine::exitCode();
    EXPECT_TRUE(*answered) << AppModel::lastFailure;
    EXPECT_TRUE(platform.files.fileExists(platform.files.documentsDirectory() + "/Quillmere"));
}

} // namespace
} // namespace qm

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The engine's data folder lands in this run's own Documents folder, not the user's.
    char pattern[] = "/tmp/qm-engine-test-XXXXXX";
    qm::scratch = mkdtemp(pattern);
    setenv("HOME", qm::scratch.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (qm::scratch + "/config").c_str(), 1);
    int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(qm::scratch, ignored);
    fflush(stdout);
    fflush(stderr);
    std::_Exit(result);
}
