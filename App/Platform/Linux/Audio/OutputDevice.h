#pragma once
// Where an engine's periods go: the SDL output device or the capture sink.
#include <cstdint>
#include <optional>
#include <string>

#include "MainMixer.h"

namespace qm {

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // Starts calling `mixer.render` on a real-time thread, `periodFrames` stereo frames at
    // a time. Nothing on success, else the failure's description.
    virtual std::optional<std::string> open(double rate, uint32_t periodFrames,
                                            MainMixer& mixer) = 0;
    // Once it returns, the mixer is no longer called. Harmless when not open.
    virtual void close() = 0;
    // Any thread: a node has just been told to play. A device that can begin a period at once
    // while it plays only silence does so; others ignore it.
    virtual void playbackBegan() {}
};

} // namespace qm
