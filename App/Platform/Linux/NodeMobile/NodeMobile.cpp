// The engine's runtime library in the app folder: the entry point node_start, run by
// Debian's libnode (Node.js 18). It adds nothing to Node's own start-up and shut-down, so
// the runtime's signal handlers and process.exit() act on the whole program as usual.

namespace node {
// Exported by libnode; runs the runtime with a process-style argument vector until the
// event loop ends, and returns the exit status.
int Start(int argc, char** argv);
} // namespace node

extern "C" __attribute__((visibility("default"))) int node_start(int argc, char** argv) {
    return node::Start(argc, argv);
}
