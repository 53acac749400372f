#pragma once
// The engine's main mixer: sums the output of the player nodes it holds, each already scaled
// by its volume, into one interleaved stereo period.
#include <array>
#include <atomic>
#include <cstdint>

#include "PlayerNode.h"
#include "RenderPass.h"

namespace qm {

class MainMixer {
public:
    // Inputs beyond this stay silent.
    static constexpr size_t maxInputs = 16;

    // Control side, serialised by the engine. add() publishes the node to the render thread;
    // once remove() returns, no render period uses the node any more.
    bool add(PlayerNode* node);
    void remove(PlayerNode* node);

    // Render thread. Fills `pass.out`, with silence where no node played; true when a playing
    // node ran dry.
    bool render(RenderPass& pass);

private:
    std::array<std::atomic<PlayerNode*>, maxInputs> inputs_{};
    // Odd while a period is being rendered.
    std::atomic<uint64_t> periods_{0};
};

} // namespace qm
