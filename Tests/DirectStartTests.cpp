// Direct mode on fakes: the launcher runs the recording runtime, the probes of the engine
// are scripted, and every pause is stepped in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AppModel.h"
#include "EmbeddedEngine.h"
#include "EngineFixture.h"
#include "FakePlatform.h"
#include "NodeStart.h"
#include "TestRuntime.h"

namespace qm {
namespace {

using fakes::ScriptedHttp;
using testing::addEngine;
using testing::finishEngine;
using testing::TestRuntime;
using testing::waitForPost;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const std::string recordingPath = QM_RECORDING_RUNTIME;
// Probes are counted by this exact URL, so it has to match what the model requests for the engine.
const std::string engineManifest = "http://127.0.0.1:8080/manifest.webmanifest";
const std::string couldNotStart = "Quillmere couldn’t start on this device.";
const std::string refused = "Could not connect to server";

class DirectStartTest : public ::testing::Test {
protected:
    // The engine state and AppModel::lastFailure are static and outlive a test, so both are
    // cleared before a model is made.
    void SetUp() override {
        EmbeddedEngine::resetForTesting();
        AppModel::lastFailure.clear();
        // Held: the engine runs until a test lets it stop.
        runtime.reset(0, true);
        fake.settings.strings["qmMode"] = "direct";
    }
    void TearDown() override {
        // The model goes first, so that nothing arriving while the engine is finished can reach it
        // or its callback into the fixture. Finishing is skipped when the variable is absent from
        // the fake environment.
        model.reset();
        if (fake.files.environment.count("PELK_NO_MDNS")) {
            EXPECT_TRUE(finishEngine(runtime, fake.main));
        }
        EmbeddedEngine::resetForTesting();
    }

    // The callback is attached before connect() because a refused start notifies during the call.
    // Running until idle handles what is due now without moving the clock.
    void connect() {
        model = AppModel::make(fake.platform);
        model->onChange = [this] { ++notifications; };
        model->connect();
        fake.main.runUntilIdle();
    }
    size_t engineProbes() const {
        auto urls = fake.http.requestedUrls();
        return std::count(urls.begin(), urls.end(), engineManifest);
    }
    // This makes a real call to qm_node_start and takes -1 to mean that no entry point is known.
    // The arguments are a writable array ended by a null pointer, as for main().
    static bool entryPointKnown() {
        char node[] = "node";
        char* argv[] = {node, nullptr};
        return qm_node_start(1, argv) != -1;
    }

    // Members are destroyed in reverse order, so the runtime declared first outlives the fakes and
    // the model.
    TestRuntime runtime{recordingPath};
    fakes::FakePlatform fake;
    std::shared_ptr<AppModel> model;
    int notifications = 0;
};

TEST_F(DirectStartTest, EngineThatAnswersAtOnceIsShownWithoutAPause) {
    addEngine(fake.bundle, recordingPath);
    fake.http.answer(engineManifest, ScriptedHttp::manifest());
    connect();
    EXPECT_EQ(model->phase(), Phase::connected(EmbeddedEngine::url()));
    EXPECT_EQ(model->status(), "Starting Quillmere on this device…");
    EXPECT_EQ(fake.main.now(), 0.0);
    EXPECT_EQ(engineProbes(), 1u);
    EXPECT_TRUE(runtime.waitForCalls(1));
}

// Probes run every half second from time 0, so 29.9 seconds hold 60 of them (0 to 29.5) and the
// 61st falls at 30.0. Its failure ends the attempt, and nothing may remain on the timer
// afterwards.
TEST_F(DirectStartTest, SixtyOneUnansweredProbesEndWithTheLastFailure) {
    addEngine(fake.bundle, recordingPath);
    fake.http.answerOthers(ScriptedHttp::failure(refused));
    connect();
    EXPECT_EQ(engineProbes(), 1u);

    fake.main.advance(29.9);
    EXPECT_EQ(engineProbes(), 60u);
    EXPECT_EQ(model->phase(), Phase::finding());
    EXPECT_EQ(model->status(), "Starting Quillmere on this device…");

    fake.main.advance(0.1);
    EXPECT_EQ(engineProbes(), 61u);
    EXPECT_EQ(model->phase(), Phase::unreachable());
    EXPECT_EQ(model->status(), couldNotStart);
    EXPECT_EQ(model->lastError(), "http://127.0.0.1:8080/: " + refused);

    fake.main.advance(10);
    EXPECT_EQ(engineProbes(), 61u);
    EXPECT_EQ(fake.main.pending(), 0u);
}

struct EngineStop {
    const char* name;
    int status;
    const char* lastError;
};

void PrintTo(const EngineStop& c, std::ostream* out) {
    *out << c.name;
}

class EngineStopTest : public DirectStartTest, public ::testing::WithParamInterface<EngineStop> {};

// The engine's status says why it stopped: a port that another program holds (the script's
// own status for it) is said as such; any other status, 0 included, is a stop.
TEST_P(EngineStopTest, EngineThatStopsDuringPollingEndsAtTheNextFailedProbe) {
    addEngine(fake.bundle, recordingPath);
    // This replaces the status set by the fixture and has to come before connect(), which starts
    // the runtime.
    runtime.reset(GetParam().status, true);
    fake.http.answerOthers(ScriptedHttp::failure(refused));
    connect();
    ASSERT_TRUE(runtime.waitForCalls(1));
    fake.main.advance(1.0);
    ASSERT_EQ(engineProbes(), 3u);

    // The polling timer already sits in the queue, so the wait must be for a post beyond this
    // count; otherwise it could end before the engine's stop has been posted.
    size_t queued = fake.main.pending();
    runtime.release();
    ASSERT_TRUE(waitForPost(fake.main, queued));
    fake.main.runUntilIdle();
    EXPECT_EQ(EmbeddedEngine::exitCode(), GetParam().status);
    // The stop by itself does not change the phase. The probes at 0, 0.5 and 1.0 seconds are done,
    // and the fourth, at 1.5, fails and finds the exit code, which ends the attempt long before
    // the 61st.
    EXPECT_EQ(model->phase(), Phase::finding());

    fake.main.advance(0.5);
    EXPECT_EQ(engineProbes(), 4u);
    EXPECT_EQ(model->phase(), Phase::unreachable());
    EXPECT_EQ(model->status(), couldNotStart);
    EXPECT_EQ(model->lastError(), GetParam().lastError);
    fake.main.advance(5);
    EXPECT_EQ(engineProbes(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    , EngineStopTest,
    ::testing::Values(EngineStop{"Failed", 1, "The engine stopped (1)."},
                      EngineStop{"Ended", 0, "The engine stopped (0)."},
                      EngineStop{"PortInUse", 98,
                                 "Another program is using port 8080 on this device: the engine "
                                 "cannot listen on 127.0.0.1:8080."}),
    [](const auto& info) { return std::string(info.param.name); });

// Five seconds give 11 probes (0 to 5.0). Switching to pc drops the pending one, and returning to
// direct probes at once as the 12th. The new attempt has its own full 61, so the total is 72 and
// the end comes 30 seconds after the return.
TEST_F(DirectStartTest, ModeChangeDropsTheOldPollingAndANewAttemptCountsAfresh) {
    addEngine(fake.bundle, recordingPath);
    fake.http.answerOthers(ScriptedHttp::failure(refused));
    connect();
    fake.main.advance(5.0);
    ASSERT_EQ(engineProbes(), 11u);

    model->setMode(Mode::pc);
    fake.main.advance(0.5);
    EXPECT_EQ(engineProbes(), 11u);

    model->setMode(Mode::direct);
    fake.main.runUntilIdle();
    EXPECT_EQ(engineProbes(), 12u);
    fake.main.advance(29.9);
    EXPECT_EQ(model->phase(), Phase::finding());
    fake.main.advance(0.1);
    EXPECT_EQ(engineProbes(), 11u + 61u);
    EXPECT_EQ(model->phase(), Phase::unreachable());
    // Started once for the process, however often direct mode begins.
    EXPECT_TRUE(runtime.waitForCalls(1));
    EXPECT_EQ(fake.files.environmentOrder.size(), 2u);
}

// oldSystem and engineInBuild each cause a refusal separately: the old devices do have the engine
// in the build, so the system alone must stop them.
struct RefusedStart {
    const char* name;
    bool oldSystem;
    bool engineInBuild;
    const char* word;
    const char* status;
};

void PrintTo(const RefusedStart& c, std::ostream* out) {
    *out << c.name;
}

class RefusedStartTest : public DirectStartTest,
                         public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(RefusedStartTest, FailsAtOnceWithoutTouchingTheEngine) {
    const auto& c = GetParam();
    if (c.engineInBuild)
        addEngine(fake.bundle, recordingPath);
    else
        addEngine(fake.bundle, recordingPath, {.runtime = false});
    if (c.oldSystem)
        fake.device.systemValue = System::iOS(12, 4);
    fake.device.wordValue = c.word;
    // A message from earlier is planted here to show that a refused start does not display it as
    // its own error.
    AppModel::lastFailure = "an earlier probe's message";

    connect();
    EXPECT_EQ(model->phase(), Phase::unreachable());
    EXPECT_EQ(model->status(), c.status);
    EXPECT_EQ(model->lastError(), "");
    EXPECT_EQ(notifications, 1);
    EXPECT_TRUE(fake.http.requests().empty());
    // Still no entry point after the refusal, so the runtime was not loaded, although the
    // old-system cases had it available in the bundle.
    EXPECT_FALSE(entryPointKnown());
    EXPECT_TRUE(runtime.record().calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedStartTest,
    ::testing::Values(
        RefusedStart{"OldIPad", true, true, "iPad",
                     "Direct to the desk needs iOS 13 or newer. On this iPad, use Through the "
                     "Quillmere computer."},
        RefusedStart{"OldIPhone", true, true, "iPhone",
                     "Direct to the desk needs iOS 13 or newer. On this iPhone, use Through the "
                     "Quillmere computer."},
        RefusedStart{"BuildWithoutEngine", false, false, "device",
                     "This copy of the app can only work through the Quillmere computer."}),
    [](const auto& info) { return std::string(info.param.name); });

// The framework file exists but is not a library, so opening it is attempted and fails, unlike a
// build that has no runtime. Later attempts must end in the same state without trying or logging
// again.
TEST_F(DirectStartTest, RuntimeThatDoesNotLoadFailsEveryAttemptOfTheProcess) {
    fake.bundle.folder.addFile("Frameworks/NodeMobile.framework/NodeMobile", "not a library");
    addEngine(fake.bundle, recordingPath, {.runtime = false});

    CaptureStderr();
    connect();
    // Together with the first, the loop makes three attempts. The last one's phase is not checked,
    // but its output still counts towards the single line allowed below.
    for (int retry = 0; retry < 2; ++retry) {
        EXPECT_EQ(model->phase(), Phase::unreachable());
        EXPECT_EQ(model->status(), couldNotStart);
        EXPECT_EQ(model->lastError(), "");
        model->connect();
        fake.main.runUntilIdle();
    }
    std::string err = GetCapturedStderr();

    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // A result of 0 from rfind with start position 0 means that the text begins with this prefix;
    // the loader's own wording after it is left open.
    EXPECT_EQ(err.rfind("Quillmere: couldn't open nodejs-mobile: ", 0), 0u) << err;
    EXPECT_TRUE(fake.http.requests().empty());
}

} // namespace
} // namespace qm
