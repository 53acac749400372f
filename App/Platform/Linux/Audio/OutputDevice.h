#pragma once
// Where an engine's periods go: the system's output (PipeWire, SDL) or the capture sink.
#include <cstdint>
#include <optional>
#include <string>

#include "MainMixer.h"

namespace qm {

// The periods a device may render in, in frames.
struct DevicePeriods {
    // Near the session's preferred I/O buffer duration: how soon a start is heard.
    uint32_t preferred = 0;
    // As long as a period may be once a stream plays, since each period wakes the render
    // thread; never shorter than `preferred`.
    uint32_t steady = 0;
    // The same on a sound server, which takes up to two of its cycles ahead of what is heard
    // (the cycle it renders and the one the card holds) where a device of our own takes one:
    // half the steady duration, never shorter than `preferred`.
    uint32_t serverSteady = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // Starts calling `mixer.render` on a real-time thread, in periods of the frames the device
    // picks from `periods`. Nothing on success, else the failure's description.
    virtual std::optional<std::string> open(double rate, const DevicePeriods& periods,
                                            MainMixer& mixer) = 0;
    // Once it returns, the mixer is no longer called. Harmless when not open.
    virtual void close() = 0;
    // Any thread: a node has just been told to play. A device that can make that start heard
    // sooner does so; others ignore it.
    virtual void playbackBegan() {}
};

} // namespace qm
