#pragma once
// A playback stream on the session's PipeWire server, float stereo, that asks the graph for
// cycles of the engine's period and renders each cycle on PipeWire's real-time data thread
// when the graph asks for it.
#include <cstdint>
#include <memory>
#include <mutex>

#include "OutputDevice.h"

namespace qm {

class PipeWireOutputDevice final : public OutputDevice {
public:
    PipeWireOutputDevice();
    ~PipeWireOutputDevice() override;

    std::optional<std::string> open(double rate, const DevicePeriods& periods,
                                    MainMixer& mixer) override;
    void close() override;
    // Asks for the preferred period until the start has been heard.
    void playbackBegan() override;

    // Whether the last open() failed only because there is no PipeWire to talk to: its
    // library is missing or no server answers.
    bool absent() const { return absent_; }

    struct Stream;

private:
    std::mutex mutex_; // stream_, against a play hook on another thread
    std::unique_ptr<Stream> stream_;
    bool absent_ = false;
};

} // namespace qm
