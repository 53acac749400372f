// The two C-linkage launch functions: open the runtime library once and call its entry
// point with an argument vector laid out like a process's own. Nothing here is thread-safe:
// the main thread loads before the engine thread starts, and only that thread starts.
#include "NodeStart.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

using NodeStartFunction = int (*)(int, char**);

NodeStartFunction node_start_ptr = nullptr;

} // namespace

extern "C" int qm_node_load(const char* path) {
    if (node_start_ptr)
        return 1;
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        fprintf(stderr, "Quillmere: couldn't open nodejs-mobile: %s\n", dlerror());
        return 0;
    }
    dlerror();
    node_start_ptr = reinterpret_cast<NodeStartFunction>(dlsym(handle, "node_start"));
    if (!node_start_ptr) {
        const char* error = dlerror();
        fprintf(stderr, "Quillmere: no node_start in nodejs-mobile: %s\n",
                error ? error : "node_start is null");
        return 0;
    }
    return 1;
}

extern "C" int qm_node_start(int32_t argc, char** argv) {
    if (!node_start_ptr)
        return -1;
    size_t total = 0;
    for (int32_t i = 0; i < argc; ++i)
        total += strlen(argv[i]) + 1;
    // One block, like a process's own arguments: libuv reuses their space for the process title.
    char* block = static_cast<char*>(calloc(total ? total : 1, 1));
    char** vector = static_cast<char**>(calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
    if (!block || !vector) {
        free(block);
        free(vector);
        return -1;
    }
    char* next = block;
    for (int32_t i = 0; i < argc; ++i) {
        size_t size = strlen(argv[i]) + 1;
        memcpy(next, argv[i], size);
        vector[i] = next;
        next += size;
    }
    int status = node_start_ptr(argc, vector);
    free(vector);
    free(block);
    return status;
}

namespace qm {

void forgetNodeStartForTesting() {
    node_start_ptr = nullptr;
}

} // namespace qm
