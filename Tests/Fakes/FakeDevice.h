#pragma once
// A device of any word and system; by default what the Linux device answers.
#include "Device.h"

namespace qm::fakes {

class FakeDevice : public Device {
public:
    std::string word() const override { return wordValue; }
    System system() const override { return systemValue; }

    std::string wordValue = "device";
    System systemValue = System::linuxSystem();
};

} // namespace qm::fakes
