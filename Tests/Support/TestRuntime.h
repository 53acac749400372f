#pragma once
// The test side of the recording runtime: opens the library by path (sharing the instance
// the launcher opens from the same path or a link to it) and calls its recording functions.
#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "RecordingRuntime.h"

namespace qm::testing {

class TestRuntime {
public:
    explicit TestRuntime(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW)) {
        if (!handle_)
            throw std::runtime_error(dlerror());
        snapshot_ = resolve<decltype(snapshot_)>("qm_test_runtime_snapshot");
        reset_ = resolve<decltype(reset_)>("qm_test_runtime_reset");
        release_ = resolve<decltype(release_)>("qm_test_runtime_release");
        waitForCalls_ = resolve<decltype(waitForCalls_)>("qm_test_runtime_wait_for_calls");
    }
    // The library stays loaded for the process: the launcher never closes it either.
    TestRuntime(const TestRuntime&) = delete;
    TestRuntime& operator=(const TestRuntime&) = delete;

    RuntimeRecord record() const {
        RuntimeRecord out;
        snapshot_(&out);
        return out;
    }
    void reset(int status = 0, bool hold = false) { reset_(status, hold ? 1 : 0); }
    void release() { release_(); }
    bool waitForCalls(int count) { return waitForCalls_(count) != 0; }

private:
    template <typename F> F resolve(const char* name) {
        auto function = reinterpret_cast<F>(dlsym(handle_, name));
        if (!function)
            throw std::runtime_error(std::string("no ") + name + " in the test runtime");
        return function;
    }

    void* handle_;
    void (*snapshot_)(RuntimeRecord*) = nullptr;
    void (*reset_)(int, int) = nullptr;
    void (*release_)() = nullptr;
    int (*waitForCalls_)(int) = nullptr;
};

} // namespace qm::testing
