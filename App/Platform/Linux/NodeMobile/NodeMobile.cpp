// The engine's runtime library in the app folder: the entry point node_start, running the
// script with Debian's libnode (Node.js 18) through Node's embedder API. Unlike node::Start,
// it keeps the host alive: process.exit() and an uncaught error (a throw while the script
// loads, a missing package, a syntax error) stop only this runtime, and their exit status
// comes back as node_start's result. Signals and a fatal V8 error still act on the whole
// program, as they do under node::Start.
#include <node.h>
#include <uv.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the script named by args[1] in one environment until its event loop ends or the
// script asks to exit; the status is what `node SCRIPT` would have exited with.
int runScript(node::MultiIsolatePlatform* platform, const std::vector<std::string>& args,
              const std::vector<std::string>& execArgs) {
    // Declared before the setup, so that it outlives the environment whose exit handler sets it.
    std::optional<int> exitRequested;
    std::vector<std::string> errors;
    std::unique_ptr<node::CommonEnvironmentSetup> setup =
        node::CommonEnvironmentSetup::Create(platform, &errors, args, execArgs);
    if (!setup) {
        for (const std::string& error : errors)
            fprintf(stderr, "%s: %s\n", args[0].c_str(), error.c_str());
        return 1;
    }
    v8::Isolate* isolate = setup->isolate();
    node::Environment* env = setup->env();
    int status;
    {
        v8::Locker locker(isolate);
        v8::Isolate::Scope isolateScope(isolate);
        v8::HandleScope handleScope(isolate);
        v8::Context::Scope contextScope(setup->context());
        // Reached by process.exit() and by an uncaught exception nobody handled; the default
        // handler would call exit() on the whole program.
        node::SetProcessExitHandler(env, [&exitRequested](node::Environment* stopping, int code) {
            if (!exitRequested)
                exitRequested = code;
            node::Stop(stopping);
        });
        // An empty callback runs the main module of args[1], as `node SCRIPT` does.
        node::LoadEnvironment(env, node::StartExecutionCallback{});
        int loopStatus = exitRequested ? 0 : node::SpinEventLoop(env).FromMaybe(1);
        status = exitRequested.value_or(loopStatus);
        node::Stop(env);
    }
    return status;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int node_start(int argc, char** argv) {
    // libuv takes over the argument block for the process title, as it does under node::Start.
    argv = uv_setup_args(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    std::unique_ptr<node::InitializationResult> init = node::InitializeOncePerProcess(args);
    for (const std::string& error : init->errors())
        fprintf(stderr, "%s: %s\n", args[0].c_str(), error.c_str());
    if (init->early_return())
        return init->exit_code();
    int status = runScript(init->platform(), init->args(), init->exec_args());
    // V8 cannot be set up again in this process: the engine runs once, as the launcher expects.
    node::TearDownOncePerProcess();
    return status;
}
