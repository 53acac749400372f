#pragma once
// The SDL2 default output device, float stereo, with SDL's own choice of driver.
#include <cstdint>

#include "OutputDevice.h"

namespace qm {

class SdlOutputDevice final : public OutputDevice {
public:
    ~SdlOutputDevice() override { close(); }
    std::optional<std::string> open(double rate, const DevicePeriods& periods,
                                    MainMixer& mixer) override;
    void close() override;

private:
    uint32_t device_ = 0;
    MainMixer* mixer_ = nullptr;
    double rate_ = 0;
};

} // namespace qm
