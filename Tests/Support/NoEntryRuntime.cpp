// A test runtime library that opens fine but has no node_start.
extern "C" __attribute__((visibility("default"))) int qm_not_node_start(int, char**) {
    return 0;
}
