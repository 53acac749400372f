#pragma once
// The audio system on Linux: our own engine, mixer and player nodes, rendering either to the
// system's output (a PipeWire stream, or SDL2's default device) or into a paced capture sink.
// Leaves out resampling, input and more than two channels.
#include <memory>

#include "Audio.h"

namespace qm {

class CaptureSink;

struct AudioOutput {
    // Null: the system's output, PipeWire where its server runs, else SDL2's default device
    // with SDL's own choice of driver. Otherwise every engine of the system renders into this
    // sink instead.
    std::shared_ptr<CaptureSink> capture;
};

std::unique_ptr<AudioSystem> makeLinuxAudioSystem(AudioOutput output = {});

} // namespace qm
