#pragma once
// A playback stream on the session's PulseAudio server, float stereo, rendered in the
// server's write requests on a thread of its own, with a target latency of two periods:
// the preferred ones while a start is heard, the servers' steady ones from a second after it.
#include <memory>
#include <mutex>

#include "OutputDevice.h"

namespace qm {

class PulseOutputDevice final : public OutputDevice {
public:
    PulseOutputDevice();
    ~PulseOutputDevice() override;

    std::optional<std::string> open(double rate, const DevicePeriods& periods,
                                    MainMixer& mixer) override;
    void close() override;
    // Asks for the preferred period until the start has been heard.
    void playbackBegan() override;

    // Whether the last open() failed only because there is no PulseAudio to talk to: its
    // library is missing or no server answers.
    bool absent() const { return absent_; }

    struct Stream;

private:
    std::mutex mutex_; // stream_, against a play hook on another thread
    std::unique_ptr<Stream> stream_;
    bool absent_ = false;
};

} // namespace qm
