/*
 * Runs EmbeddedEngine against a fake platform and a recording runtime library that notes how it
 * was called. A test puts the engine's pieces into the fake bundle and calls startIfNeeded, which
 * loads the runtime, prepares folder and environment, and runs it on a thread of its own. The end
 * of the run comes back as a post to the fake main queue, which the test has to run itself. The
 * engine's state belongs to the process, so the fixture resets it around each test.
 */
#include "EmbeddedEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "FakePlatform.h"
#include "NodeStart.h"
#include "TestRuntime.h"

namespace qm {
namespace {

using testing::addEngine;
using testing::EnginePieces;
using testing::finishEngine;
using testing::TestRuntime;
using testing::waitForPost;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const std::string recordingPath = QM_RECORDING_RUNTIME;

// Also sets the variables for real, so that the runtime shows what it saw.
class EnvironmentFileSystem : public fakes::FakeFileSystem {
public:
    // The process environment outlives the test, so what was set here must not reach the next one.
    ~EnvironmentFileSystem() override {
        for (const auto& [name, value] : environment)
            unsetenv(name.c_str());
    }
    // The base class records the call for the assertions; setenv then makes the value visible to
    // the runtime, replacing one already there.
    void setEnvironment(const std::string& name, const std::string& value) override {
        FakeFileSystem::setEnvironment(name, value);
        setenv(name.c_str(), value.c_str(), 1);
    }
};

class EmbeddedEngineTest : public ::testing::Test {
protected:
    // The runtime will return status 0 at once. Tests that need it to keep running reset it again
    // with true and later call release().
    void SetUp() override {
        EmbeddedEngine::resetForTesting();
        runtime.reset(0);
    }
    void TearDown() override {
        // The engine thread uses the fake log and main queue: let it finish first.
        if (files.environment.count("PELK_NO_MDNS")) {
            // The variable is set only on the way to a start, so its presence tells that there is
            // an engine to wait for. Tests that start nothing skip the wait.
            EXPECT_TRUE(finishEngine(runtime, fake.main));
        }
        EmbeddedEngine::resetForTesting();
    }

    // Whether the runtime's entry point is known, found without loading anything.
    static bool entryPointKnown() {
        char node[] = "node";
        char* argv[] = {node, nullptr};
        return qm_node_start(1, argv) != -1;
    }

    TestRuntime runtime{recordingPath};
    fakes::FakePlatform fake;
    EnvironmentFileSystem files;
    // Built from fake and pointing at files, so it has to be declared after both.
    Platform platform = fake.platform.with({.files = &files});
};

TEST_F(EmbeddedEngineTest, UrlAndPortAgree) {
    EXPECT_EQ(EmbeddedEngine::url().absoluteString(), "http://127.0.0.1:8080/");
    EXPECT_EQ(EmbeddedEngine::url().port(), EmbeddedEngine::port);
}

TEST_F(EmbeddedEngineTest, RuntimeIsLookedUpInTheFrameworksFolder) {
    // With no frameworks path set, the folder is taken to be Frameworks inside the bundle.
    EXPECT_EQ(EmbeddedEngine::binaryPath(platform),
              fake.bundle.bundlePath() + "/Frameworks/NodeMobile.framework/NodeMobile");
    fake.bundle.frameworksPath = "/opt/app/lib";
    EXPECT_EQ(EmbeddedEngine::binaryPath(platform), "/opt/app/lib/NodeMobile.framework/NodeMobile");
}

struct MissingPiece {
    const char* name;
    // The flags stand for runtime, script and web folder, in that order; false leaves the piece
    // out.
    EnginePieces pieces;
};

void PrintTo(const MissingPiece& c, std::ostream* out) {
    *out << c.name;
}

class IncompleteBuildTest : public EmbeddedEngineTest,
                            public ::testing::WithParamInterface<MissingPiece> {};

// One missing piece is enough to stop everything: no library loaded, no folder made, no variable
// set, nothing posted.
TEST_P(IncompleteBuildTest, LoadsAndStartsNothing) {
    addEngine(fake.bundle, recordingPath, GetParam().pieces);
    EXPECT_FALSE(EmbeddedEngine::inThisBuild(platform));
    EmbeddedEngine::startIfNeeded(platform);

    EXPECT_FALSE(entryPointKnown());
    EXPECT_TRUE(files.createdDirectories.empty());
    EXPECT_TRUE(files.environmentOrder.empty());
    EXPECT_TRUE(runtime.record().calls.empty());
    EXPECT_EQ(fake.main.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, IncompleteBuildTest,
                         ::testing::Values(MissingPiece{"Runtime", {false, true, true}},
                                           MissingPiece{"Script", {true, false, true}},
                                           MissingPiece{"WebFolder", {true, true, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmbeddedEngineTest, OldSystemStartsNothing) {
    addEngine(fake.bundle, recordingPath);
    // All pieces are in the bundle, so only the system version can be what prevents the start.
    fake.device.systemValue = System::iOS(12, 5);
    EmbeddedEngine::startIfNeeded(platform);
    EXPECT_FALSE(entryPointKnown());
    EXPECT_TRUE(files.environmentOrder.empty());
}

TEST_F(EmbeddedEngineTest, RuntimeThatDoesNotLoadIsReportedOnceForTheProcess) {
    // A text file in the runtime's place satisfies inThisBuild but can't be loaded as a library.
    // addEngine then adds only the other pieces, which leaves this file as it is.
    std::string runtimePath =
        fake.bundle.folder.addFile("Frameworks/NodeMobile.framework/NodeMobile", "not a library");
    addEngine(fake.bundle, recordingPath, {.runtime = false});
    ASSERT_TRUE(EmbeddedEngine::inThisBuild(platform));

    // Four calls in a row must give one line: the failed load is remembered and not reported
    // again.
    CaptureStderr();
    bool loaded = EmbeddedEngine::loaded(platform);
    EmbeddedEngine::startIfNeeded(platform);
    bool loadedAgain = EmbeddedEngine::loaded(platform);
    EmbeddedEngine::startIfNeeded(platform);
    std::string err = GetCapturedStderr();

    EXPECT_FALSE(loaded);
    EXPECT_FALSE(loadedAgain);
    std::string prefix = "Quillmere: couldn't open nodejs-mobile: " + runtimePath + ": ";
    // Only the start is compared, as the rest is the system loader's own wording.
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(files.environmentOrder.empty());
}

TEST_F(EmbeddedEngineTest, StartRunsTheRuntimeOnItsOwnThreadWithFiveArguments) {
    addEngine(fake.bundle, recordingPath);
    // Status 3, held until release(), so that the running state can be checked first.
    runtime.reset(3, true);

    EmbeddedEngine::startIfNeeded(platform);
    // The call comes from another thread, so the record is read only after it has arrived.
    ASSERT_TRUE(runtime.waitForCalls(1));

    std::string data = files.documentsDirectory() + "/Quillmere";
    EXPECT_EQ(files.createdDirectories, std::vector<std::string>{data});
    EXPECT_EQ(files.environmentOrder, (std::vector<std::string>{"PELK_NO_MDNS", "TMPDIR"}));

    auto call = runtime.record().calls.at(0);
    EXPECT_EQ(call.arguments, (std::vector<std::string>{
                                  "node", fake.bundle.folder.path() + "/nodejs-project/main.js",
                                  data, fake.bundle.folder.path() + "/web", "8080"}));
    // The argument strings lie back to back in one block, and the array ends with a null pointer
    // as C expects of argv.
    EXPECT_TRUE(call.contiguous);
    EXPECT_TRUE(call.terminated);
    EXPECT_EQ(call.noMdns, "1");
    EXPECT_EQ(call.tmpdir, files.temporaryDirectory());
    // Linux keeps 15 characters of a thread name, so the last letter of "Quillmere engine" is cut.
    EXPECT_EQ(call.threadName, "Quillmere engin");
    // 4 MiB: 4 * 1024 * 1024.
    EXPECT_EQ(call.stackSize, 4194304u);

    // Running, the engine has no exit status, and nothing is queued for the main thread.
    fake.main.runUntilIdle();
    EXPECT_FALSE(EmbeddedEngine::exitCode());

    runtime.release();
    // Waits for the post without running it, which leaves room to check the state in between.
    ASSERT_TRUE(waitForPost(fake.main));
    EXPECT_EQ(fake.log.lines(), std::vector<std::string>{"Quillmere: the engine stopped (3)"});
    // The status is set by the main queue, not by the engine thread.
    EXPECT_FALSE(EmbeddedEngine::exitCode());
    fake.main.runUntilIdle();
    EXPECT_EQ(EmbeddedEngine::exitCode(), 3);
}

TEST_F(EmbeddedEngineTest, SecondStartChangesNothing) {
    addEngine(fake.bundle, recordingPath);
    runtime.reset(0, true);
    EmbeddedEngine::startIfNeeded(platform);
    ASSERT_TRUE(runtime.waitForCalls(1));
    // This start meets a running engine, the one further down a stopped one.
    EmbeddedEngine::startIfNeeded(platform);

    runtime.release();
    ASSERT_TRUE(waitForPost(fake.main));
    fake.main.runUntilIdle();
    EXPECT_EQ(EmbeddedEngine::exitCode(), 0);
    // A stopped engine is not started again either.
    EmbeddedEngine::startIfNeeded(platform);

    // Three starts in all, yet one folder, two variables and one call.
    EXPECT_EQ(files.createdDirectories.size(), 1u);
    EXPECT_EQ(files.environmentOrder.size(), 2u);
    EXPECT_EQ(runtime.record().calls.size(), 1u);
    EXPECT_EQ(fake.log.lines(), std::vector<std::string>{"Quillmere: the engine stopped (0)"});
}

// A failed folder is no reason to stop: the runtime still gets the same path as its third
// argument. It isn't held here, so TearDown can wait for its end.
TEST_F(EmbeddedEngineTest, DataFolderThatCannotBeMadeStillStartsTheEngine) {
    addEngine(fake.bundle, recordingPath);
    files.failCreateDirectory = true;
    EmbeddedEngine::startIfNeeded(platform);
    ASSERT_TRUE(runtime.waitForCalls(1));
    EXPECT_EQ(runtime.record().calls.at(0).arguments.at(2),
              files.documentsDirectory() + "/Quillmere");
}

} // namespace
} // namespace qm
