#pragma once
// What the program knows of the device it runs on: the word its texts name it by, and the
// system behind the behaviour gates and the advice that names a system's own gestures,
// tools and settings.
#include <string>

namespace qm {

struct SystemVersion {
    int major = 0;
    int minor = 0;
    bool atLeast(int wantMajor, int wantMinor = 0) const {
        return major > wantMajor || (major == wantMajor && minor >= wantMinor);
    }
};

struct System {
    enum class Kind { iOS, gnuLinux };
    Kind kind = Kind::gnuLinux;
    // iOS's version; Linux has none that a gate compares with.
    SystemVersion version;

    static System linuxSystem() { return {Kind::gnuLinux, {}}; }
    static System iOS(int major, int minor = 0) { return {Kind::iOS, {major, minor}}; }
    bool isLinux() const { return kind == Kind::gnuLinux; }
    // Direct mode's engine and the audio monitor: Linux, and iOS 13 and newer.
    bool runsEngine() const { return isLinux() || version.atLeast(13); }
    // The user allows an app the local network in the system's settings: iOS 14 and newer.
    // Linux asks nothing of the kind; a firewall is what blocks the local network there.
    bool asksForLocalNetwork() const { return !isLinux() && version.atLeast(14); }
};

class Device {
public:
    virtual ~Device() = default;
    // The word the texts put in for this device ("this device", "Restart the device").
    virtual std::string word() const = 0;
    virtual System system() const = 0;
};

} // namespace qm
