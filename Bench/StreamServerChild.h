#pragma once
// A monitor-stream server in a child process on 127.0.0.1, so that a benchmark's CPU figures
// are the client's alone. Forked before the benchmark has any thread, so the child starts from
// a clean GLib.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "PcmStreamServer.h"

namespace qm::bench {

struct ServerChild {
    pid_t pid = -1;
    int hold = -1;   // the child serves until this is closed
    int report = -1; // then it writes its send times here
    int port = 0;
};

ServerChild spawnServer(std::vector<testing::StreamStep> script);

// Ends the child and returns when each step went to its latest client (CLOCK_MONOTONIC ns).
std::vector<int64_t> endServer(const ServerChild& child);

} // namespace qm::bench
