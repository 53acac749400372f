/*
 * Checks how the nodejs-mobile library is opened and its `node_start` called, with a recording
 * library in the runtime's place. `qm_node_load` has to find the entry point before
 * `qm_node_start` can call it; until then a start answers -1. A found entry point is kept for the
 * whole process, so the fixture makes the code forget it before and after each test. `TestRuntime`
 * sets the status that the library returns and reads back the calls it received.
 */
#include "NodeStart.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestRuntime.h"

namespace qm {
namespace {

using testing::TestRuntime;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const std::string recordingPath = QM_RECORDING_RUNTIME;
const std::string noEntryPath = QM_NO_ENTRY_RUNTIME;
const std::string missingPath = "/nonexistent/NodeMobile.framework/NodeMobile";

class NodeStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        forgetNodeStartForTesting();
        // Sets the status to be returned and clears the calls recorded so far, as the library
        // stays the same from test to test.
        runtime.reset(0);
    }
    void TearDown() override { forgetNodeStartForTesting(); }

    // Loads `path`, returning the result and everything written to standard error.
    std::pair<int, std::string> load(const std::string& path) {
        CaptureStderr();
        int result = qm_node_load(path.c_str());
        return {result, GetCapturedStderr()};
    }

    // The texts are copies because the call takes writable `char*`. They lie apart in memory and
    // the vector has no null at its end; joining and ending them is left to `qm_node_start`.
    static int start(std::vector<std::string> texts) {
        std::vector<char*> pointers;
        for (auto& text : texts)
            pointers.push_back(text.data());
        return qm_node_start(static_cast<int32_t>(pointers.size()), pointers.data());
    }

    TestRuntime runtime{recordingPath};
};

TEST_F(NodeStartTest, LibraryThatCannotBeOpenedWritesOneLinePerAttempt) {
    // A failed load is not remembered: the second attempt opens the path again and writes its own
    // line.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [result, err] = load(missingPath);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "Quillmere: couldn't open nodejs-mobile: " + missingPath +
                           ": cannot open shared object file: No such file or directory\n");
    }
    EXPECT_EQ(start({"node"}), -1);
}

TEST_F(NodeStartTest, LibraryWithoutEntryPointWritesOneLineAndStaysOpen) {
    auto [result, err] = load(noEntryPath);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "Quillmere: no node_start in nodejs-mobile: " + noEntryPath +
                       ": undefined symbol: node_start\n");
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so the check
    // cannot load it by itself. The handle counts as a reference and has to be closed.
    void* stillOpen = dlopen(noEntryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(stillOpen, nullptr);
    if (stillOpen)
        dlclose(stillOpen);
    EXPECT_EQ(start({"node"}), -1);
}

TEST_F(NodeStartTest, StartBeforeAnyLoadCallsNothing) {
    EXPECT_EQ(start({"node", "/app/main.js", "8080"}), -1);
    EXPECT_TRUE(runtime.record().calls.empty());
}

TEST_F(NodeStartTest, LoadSucceedsOnceAndIsNotRepeated) {
    auto first = load(recordingPath);
    EXPECT_EQ(first, std::make_pair(1, std::string()));
    // A known entry point answers at once: not even a path that does not exist is opened.
    auto again = load(missingPath);
    EXPECT_EQ(again, std::make_pair(1, std::string()));
    EXPECT_EQ(runtime.record().loads, 1);
}

TEST_F(NodeStartTest, ArgumentsReachTheRuntimeAsOneBlockWithNullTerminatedVector) {
    ASSERT_EQ(qm_node_load(recordingPath.c_str()), 1);
    runtime.reset(7);
    EXPECT_EQ(start({"node", "/app/main.js", "8080"}), 7);

    auto calls = runtime.record().calls;
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.argc, 3);
    EXPECT_EQ(call.arguments, (std::vector<std::string>{"node", "/app/main.js", "8080"}));
    EXPECT_TRUE(call.contiguous);
    EXPECT_TRUE(call.terminated);
    // 5 + 13 + 5 = 23 bytes with the terminators. The length is given because the text would
    // otherwise end at its first null.
    EXPECT_EQ(call.block, std::string("node\0/app/main.js\0"
                                      "8080\0",
                                      23));
}

TEST_F(NodeStartTest, RuntimeStatusIsReturnedAsIs) {
    ASSERT_EQ(qm_node_load(recordingPath.c_str()), 1);
    // The last value is the smallest int, written as a difference because 2147483648 does not fit
    // an int.
    for (int status : {0, 1, -1, 255, -2147483647 - 1}) {
        runtime.reset(status);
        EXPECT_EQ(start({"node", "", "x"}), status);
    }
    auto calls = runtime.record().calls;
    // Each reset cleared the record, so only the last round's call is left. Its empty argument
    // still takes one byte: 5 + 1 + 2 = 8.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].block, std::string("node\0\0x\0", 8));
}

} // namespace
} // namespace qm
