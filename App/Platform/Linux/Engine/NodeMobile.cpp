// The engine's runtime library in the app folder: the entry point node_start, running the
// script with Debian's libnode (Node.js 18) through Node's embedder API. Unlike node::Start,
// it keeps the host alive: process.exit() and an uncaught error (a throw while the script
// loads, a missing package, a syntax error) stop only this runtime, and their exit status
// comes back as node_start's result. The host keeps its signals: the runtime neither resets
// their handling nor takes SIGINT, SIGTERM or SIGUSR1 (WebKit's JavaScriptCore suspends its
// threads for garbage collection with SIGUSR1; Node's inspector would take it over to start
// its debugger, and a collection would then wait for ever). No debugger listens unless
// QUILLMERE_ENGINE_INSPECT names where. A fatal V8 error still ends the whole program.
#include <node.h>
#include <uv.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Leaves the process's signals to the host, and NODE_OPTIONS to the machine's own Node.js: an
// --inspect there would open a debugger into the app.
constexpr std::initializer_list<node::ProcessInitializationFlags::Flags> processFlags = {
    node::ProcessInitializationFlags::kNoDefaultSignalHandling,
    node::ProcessInitializationFlags::kDisableNodeOptionsEnv,
};

// The environment owns the process's state (its working folder, title, umask) but not the
// process-wide inspector, which is what listens on SIGUSR1.
constexpr auto environmentFlags = node::EnvironmentFlags::kOwnsProcessState;

// What Node's own signal set-up would otherwise do and the runtime relies on: a write to a
// closed socket or past a file size limit fails with an error instead of ending the program.
void ignoreBrokenPipes() {
    for (int signal : {SIGPIPE, SIGXFSZ}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(signal, SIG_IGN);
    }
}

// A developer's debugger: QUILLMERE_ENGINE_INSPECT=[HOST:]PORT starts the inspector there.
std::vector<std::string> withInspector(std::vector<std::string> args) {
    const char* where = std::getenv("QUILLMERE_ENGINE_INSPECT");
    if (where && *where && args.size() > 0)
        args.insert(args.begin() + 1, std::string("--inspect=") + where);
    return args;
}

// Runs the script named by args[1] in one environment until its event loop ends or the
// script asks to exit; the status is what `node SCRIPT` would have exited with.
int runScript(node::MultiIsolatePlatform* platform, const std::vector<std::string>& args,
              const std::vector<std::string>& execArgs) {
    // Declared before the setup, so that it outlives the environment whose exit handler sets it.
    std::optional<int> exitRequested;
    std::vector<std::string> errors;
    std::unique_ptr<node::CommonEnvironmentSetup> setup =
        node::CommonEnvironmentSetup::Create(platform, &errors, args, execArgs, environmentFlags);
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
    std::vector<std::string> args = withInspector({argv, argv + argc});
    ignoreBrokenPipes();
    std::unique_ptr<node::InitializationResult> init =
        node::InitializeOncePerProcess(args, processFlags);
    for (const std::string& error : init->errors())
        fprintf(stderr, "%s: %s\n", args[0].c_str(), error.c_str());
    if (init->early_return())
        return init->exit_code();
    int status = runScript(init->platform(), init->args(), init->exec_args());
    // V8 cannot be set up again in this process: the engine runs once, as the launcher expects.
    node::TearDownOncePerProcess();
    return status;
}
