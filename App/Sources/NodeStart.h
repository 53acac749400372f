#pragma once
// Loads the Node.js runtime library and calls its entry point.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the entry point is known (now or from an earlier call), 0 on failure.
int qm_node_load(const char* path);
// The runtime's own status, or -1 when there is no entry point or memory ran out.
int qm_node_start(int32_t argc, char** argv);

#ifdef __cplusplus
}

namespace qm {
// Forgets the entry point (the library stays open), for tests that load again.
void forgetNodeStartForTesting();
} // namespace qm
#endif
