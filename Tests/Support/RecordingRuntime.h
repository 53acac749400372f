#pragma once
// A stand-in for the engine's runtime library: its node_start records what it was called
// with and on which thread, may hold until released, and returns a chosen status. Tests
// reach it through TestRuntime, by the path the launcher opened.
#include <cstddef>
#include <string>
#include <vector>

namespace qm::testing {

struct RuntimeCall {
    int argc = 0;
    std::vector<std::string> arguments;
    // The bytes from the first text to the end of the last, NULs included.
    std::string block;
    // Every text lies right behind the previous one's NUL.
    bool contiguous = false;
    // The vector entry after the last text is null.
    bool terminated = false;
    std::string noMdns;
    std::string tmpdir;
    std::string threadName;
    size_t stackSize = 0;
};

struct RuntimeRecord {
    // Times the library's constructor ran: once per load into the process.
    int loads = 0;
    std::vector<RuntimeCall> calls;
};

} // namespace qm::testing

extern "C" {
void qm_test_runtime_snapshot(qm::testing::RuntimeRecord* out);
// Forgets the calls and sets what the next calls do.
void qm_test_runtime_reset(int status, int hold);
// Lets held calls return.
void qm_test_runtime_release(void);
// Waits until node_start has been entered `count` times since the last reset; 0 when that
// has not happened within ten seconds.
int qm_test_runtime_wait_for_calls(int count);
}
