#pragma once
// Helpers for tests that run the launcher on fakes: the engine's pieces in a fake bundle,
// and waiting for the engine thread's one post to the manual main queue.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "EmbeddedEngine.h"
#include "FakeBundle.h"
#include "ManualQueue.h"
#include "TestRuntime.h"

namespace qm::testing {

struct EnginePieces {
    bool runtime = true;
    bool script = true;
    bool web = true;
};

// The runtime goes in as a link to `runtimePath`, so that it is the same loaded library
// that a TestRuntime opened from that path.
inline void addEngine(fakes::FakeBundle& bundle, const std::string& runtimePath,
                      EnginePieces pieces = {}) {
    if (pieces.runtime) {
        std::string framework = bundle.folder.addFolder("Frameworks/NodeMobile.framework");
        std::filesystem::create_symlink(runtimePath, framework + "/NodeMobile");
    }
    if (pieces.script)
        bundle.folder.addFile("nodejs-project/main.js", "// engine\n");
    if (pieces.web)
        bundle.folder.addFile("web/index.html", "<!doctype html>\n");
}

// The engine thread posts its exit status from a real thread: waits (ten seconds at most)
// until more than `queuedBefore` blocks are queued, without running them.
inline bool waitForPost(fakes::ManualQueue& main, size_t queuedBefore = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (main.pending() <= queuedBefore) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets a started engine stop and runs the due main-queue blocks until its exit status has
// arrived, so that no engine thread outlives the fakes it posts to.
inline bool finishEngine(TestRuntime& runtime, fakes::ManualQueue& main) {
    runtime.release();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!EmbeddedEngine::exitCode()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        main.runUntilIdle();
    }
    return true;
}

} // namespace qm::testing
