#pragma once
// What the program knows of the device it runs on.
namespace qm {

enum class Idiom { pad, other };

struct SystemVersion {
    int major = 0;
    int minor = 0;
    bool atLeast(int wantMajor, int wantMinor = 0) const {
        return major > wantMajor || (major == wantMajor && minor >= wantMinor);
    }
};

class Device {
public:
    virtual ~Device() = default;
    virtual Idiom idiom() const = 0;
    // The platform generation the behaviour gates compare against; the Linux device
    // passes every gate.
    virtual SystemVersion systemVersion() const = 0;
};

} // namespace qm
