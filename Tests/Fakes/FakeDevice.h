#pragma once
// A device of any idiom and system version; by default an iPad on a current system.
#include "Device.h"

namespace qm::fakes {

class FakeDevice : public Device {
public:
    Idiom idiom() const override { return idiomValue; }
    SystemVersion systemVersion() const override { return version; }

    Idiom idiomValue = Idiom::pad;
    SystemVersion version{17, 0};
};

} // namespace qm::fakes
