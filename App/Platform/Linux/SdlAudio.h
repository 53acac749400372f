#pragma once
// The audio system on Linux: our own engine, mixer and player nodes, rendering either to the
// SDL2 default output device or into a paced capture sink. Leaves out resampling, input and
// more than two channels.
#include <memory>

#include "Audio.h"

namespace qm {

class CaptureSink;

struct AudioOutput {
    // Null: the SDL2 default device, with SDL's own choice of driver. Otherwise every engine
    // of the system renders into this sink instead.
    std::shared_ptr<CaptureSink> capture;
};

std::unique_ptr<AudioSystem> makeSdlAudioSystem(AudioOutput output = {});

} // namespace qm
