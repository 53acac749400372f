#pragma once
// The one place that builds the Linux set of services: it owns one of each backend for as
// long as it lives, and hands them out as a Platform. Make it on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform.h"

namespace qm {

class Camera;

struct LinuxPlatformOptions {
    // The settings file instead of the one under $XDG_CONFIG_HOME.
    std::optional<std::string> settingsPath = {};
    // The app folder instead of the executable's folder.
    std::optional<std::string> appFolder = {};
    // The camera backend (makeGstCamera for programs with screens). Without one the camera
    // has no device: the command-line tools keep GStreamer and ZXing, a C++ library, out of
    // their process, since a process that runs libnode in a sanitizer build must link no C++
    // library beside libstdc++ (see the top CMakeLists.txt).
    std::function<std::unique_ptr<Camera>(MainQueue&)> camera = {};
};

class LinuxPlatform {
public:
    explicit LinuxPlatform(LinuxPlatformOptions options = {});
    ~LinuxPlatform();
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    Platform& platform() { return *platform_; }

private:
    struct Services;
    std::unique_ptr<Services> services_;
    std::unique_ptr<Platform> platform_;
};

} // namespace qm
