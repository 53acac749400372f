// The recording test runtime (see RecordingRuntime.h). Everything it records is guarded by
// one mutex, since node_start runs on the engine thread while the test reads.
#include "RecordingRuntime.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using qm::testing::RuntimeCall;
using qm::testing::RuntimeRecord;

std::mutex mutex;
// Serves two waits, node_start's for the release and the test's for a number of calls, hence
// notify_all.
std::condition_variable changed;
RuntimeRecord record;
int status = 0;
bool hold = false;

// Runs when the dynamic loader loads the library. Opening it again while it is loaded does not run
// this again, so the count shows real loads.
__attribute__((constructor)) void loaded() {
    std::lock_guard lock(mutex);
    ++record.loads;
}

std::string environment(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Must run on the thread that called node_start, as it reads that thread's name and stack size.
RuntimeCall describe(int argc, char** argv) {
    RuntimeCall call;
    call.argc = argc;
    call.contiguous = true;
    for (int i = 0; i < argc; ++i) {
        call.arguments.emplace_back(argv[i]);
        // Contiguous means that each argument starts right after the previous one's terminating
        // zero: with "node" at p, the next must be at p + 5.
        if (i > 0 && argv[i] != argv[i - 1] + strlen(argv[i - 1]) + 1)
            call.contiguous = false;
    }
    // Copies the whole block, zeros included: "node" and "a" give 7 bytes.
    if (argc > 0 && call.contiguous)
        call.block.assign(argv[0], argv[argc - 1] + strlen(argv[argc - 1]) + 1 - argv[0]);
    // Reads one entry past the arguments, so argv needs argc + 1 entries.
    call.terminated = argv[argc] == nullptr;
    call.noMdns = environment("PELK_NO_MDNS");
    call.tmpdir = environment("TMPDIR");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    call.threadName = name;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &call.stackSize);
        pthread_attr_destroy(&attributes);
    }
    return call;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int node_start(int argc, char** argv) {
    RuntimeCall call = describe(argc, argv);
    std::unique_lock lock(mutex);
    record.calls.push_back(std::move(call));
    changed.notify_all();
    // Waiting gives up the mutex, so a test can take snapshots while the call is held.
    changed.wait(lock, [] { return !hold; });
    return status;
}

extern "C" __attribute__((visibility("default"))) void
qm_test_runtime_snapshot(RuntimeRecord* out) {
    std::lock_guard lock(mutex);
    *out = record;
}

extern "C" __attribute__((visibility("default"))) void qm_test_runtime_reset(int newStatus,
                                                                             int newHold) {
    std::lock_guard lock(mutex);
    // The load count stays, since a reset does not reload the library.
    record.calls.clear();
    status = newStatus;
    hold = newHold != 0;
}

extern "C" __attribute__((visibility("default"))) void qm_test_runtime_release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
}

// Counts calls since the last reset; gives 1 once there are enough, 0 after ten seconds.
extern "C" __attribute__((visibility("default"))) int qm_test_runtime_wait_for_calls(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [count] { return static_cast<int>(record.calls.size()) >= count; });
}
