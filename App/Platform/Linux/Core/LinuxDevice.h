#pragma once
// The device on Linux: a tablet, laptop or desk computer, named "device" in every text, and a
// system that runs the engine and has no local-network permission to grant.
#include "Device.h"

namespace qm {

class LinuxDevice : public Device {
public:
    std::string word() const override { return "device"; }
    System system() const override { return System::linuxSystem(); }
};

} // namespace qm
