#pragma once
// The device: Linux passes every generation gate. The idiom is pad unless told otherwise,
// as every screen this edition runs on (tablet, laptop, desk computer) is tablet-sized or
// larger; leaves out measuring the screen, which needs a display connection.
#include "Device.h"

namespace qm {

class LinuxDevice : public Device {
public:
    explicit LinuxDevice(Idiom idiom = Idiom::pad) : idiom_(idiom) {}
    Idiom idiom() const override { return idiom_; }
    SystemVersion systemVersion() const override { return {26, 0}; }

private:
    Idiom idiom_;
};

} // namespace qm
