// The engine launcher: checks the bundle for the runtime, the server script and the web
// folder, loads the runtime once, and runs it on a detached thread of its own. It never
// stops, joins or restarts the engine; a new engine needs a new process.
#include "EmbeddedEngine.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Bundle.h"
#include "Device.h"
#include "Log.h"
#include "NodeStart.h"
#include "Queue.h"

namespace qm::EmbeddedEngine {

namespace {

// Linux thread names hold 15 bytes: the longest prefix of "Quillmere engine" that fits.
constexpr const char* threadName = "Quillmere engin";
constexpr size_t stackSize = 4 * 1024 * 1024;

bool startedValue = false;
std::optional<bool> loadedValue;
std::optional<int32_t> exitCodeValue;

// Owned by the engine thread once it is handed over; the log and the main queue are the
// program's and outlive the engine.
struct EngineRun {
    std::vector<std::string> arguments;
    Log& log;
    MainQueue& main;
};

void reportStop(EngineRun& run, int32_t status) {
    run.log.line("Quillmere: the engine stopped (" + std::to_string(status) + ")");
    run.main.async([status] { exitCodeValue = status; });
}

void* engineBody(void* context) {
    std::unique_ptr<EngineRun> run(static_cast<EngineRun*>(context));
    pthread_setname_np(pthread_self(), threadName);
    std::vector<char*> copies;
    for (const auto& argument : run->arguments)
        copies.push_back(strdup(argument.c_str()));
    int32_t status = qm_node_start(static_cast<int32_t>(copies.size()), copies.data());
    reportStop(*run, status);
    for (char* copy : copies)
        free(copy);
    return nullptr;
}

void startThread(std::unique_ptr<EngineRun> run) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, engineBody, run.get()) == 0)
        run.release();
    else
        // Reported like a runtime that could not be called, so that polling ends at once.
        reportStop(*run, -1);
    pthread_attr_destroy(&attributes);
}

std::optional<std::string> webFolder(Platform& platform) {
    return platform.bundle.pathForResource("web", "");
}

} // namespace

std::string binaryPath(Platform& platform) {
    std::string frameworks = platform.bundle.privateFrameworksPath().value_or(
        platform.bundle.bundlePath() + "/Frameworks");
    return frameworks + "/NodeMobile.framework/NodeMobile";
}

std::optional<std::string> script(Platform& platform) {
    return platform.bundle.pathForResource("main", "js", "nodejs-project");
}

bool inThisBuild(Platform& platform) {
    return platform.files.fileExists(binaryPath(platform)) && script(platform) &&
           webFolder(platform);
}

bool loaded(Platform& platform) {
    if (!loadedValue)
        loadedValue = qm_node_load(binaryPath(platform).c_str()) == 1;
    return *loadedValue;
}

Url url() {
    return *Url::parse("http://127.0.0.1:" + std::to_string(port) + "/");
}

void startIfNeeded(Platform& platform) {
    if (startedValue)
        return;
    if (!platform.device.system().runsEngine())
        return;
    if (!inThisBuild(platform) || !loaded(platform))
        return;
    auto scriptPath = script(platform);
    auto web = webFolder(platform);
    if (!scriptPath || !web)
        return;
    startedValue = true;

    std::string data = platform.files.documentsDirectory() + "/Quillmere";
    platform.files.createDirectory(data);
    platform.files.setEnvironment("PELK_NO_MDNS", "1");
    platform.files.setEnvironment("TMPDIR", platform.files.temporaryDirectory());

    auto run = std::make_unique<EngineRun>(EngineRun{
        {"node", *scriptPath, data, *web, std::to_string(port)}, platform.log, platform.main});
    startThread(std::move(run));
}

bool started() {
    return startedValue;
}

std::optional<int32_t> exitCode() {
    return exitCodeValue;
}

void resetForTesting() {
    startedValue = false;
    loadedValue.reset();
    exitCodeValue.reset();
    forgetNodeStartForTesting();
}

} // namespace qm::EmbeddedEngine
