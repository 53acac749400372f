#pragma once
// The on-device engine: a Node.js runtime loaded at run time from the bundle's
// Frameworks folder, running the bundled server script on a thread of its own.
// Process-wide; every member belongs to the main thread.
#include <cstdint>
#include <optional>
#include <string>

#include "Platform.h"
#include "Url.h"

namespace qm::EmbeddedEngine {

inline constexpr int port = 8080;
// The server script's exit status when another program holds its port (Linux's EADDRINUSE).
inline constexpr int32_t portInUseStatus = 98;

// The runtime library, the server script and the web folder are all in the bundle.
bool inThisBuild(Platform& platform);
// The one load attempt of the runtime, made by the first read; later reads give its answer.
bool loaded(Platform& platform);
// http://127.0.0.1:8080/
Url url();
// Starts the engine thread once per process when everything is present; returns at once.
void startIfNeeded(Platform& platform);
// The engine thread has been started in this process; it is never stopped.
bool started();
// The status the runtime returned, once the engine has stopped.
std::optional<int32_t> exitCode();

std::string binaryPath(Platform& platform);
std::optional<std::string> script(Platform& platform);

// Forgets the process-wide values, for tests that start over in one process.
void resetForTesting();

} // namespace qm::EmbeddedEngine
