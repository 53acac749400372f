#pragma once
// A player node: plays scheduled float buffers in order, from the render thread of the engine
// it is connected to. Buffers reach the render thread through one lock-free ring and leave it
// through another. Their completions run inside a later scheduleBuffer(), on its caller's
// thread, or on a completion thread of the node's own when no buffer follows soon.
#include <functional>
#include <memory>
#include <thread>

#include "Audio.h"
#include "RenderPass.h"

namespace qm {

class PlayerNode final : public AudioPlayerNode {
public:
    PlayerNode();
    // Buffers still scheduled are freed without their completion.
    ~PlayerNode() override;

    // Any thread but the render thread.
    void scheduleBuffer(std::shared_ptr<PcmBuffer> buffer,
                        std::function<void()> completion) override;
    void play() override;
    void stop() override;
    void setVolume(float volume) override;
    float volume() const override;
    uint64_t playedFrames() const override;

    // The engine hands the play side of the node to its render thread (true) before that
    // thread first renders it, and takes it back (false) once the thread can no longer do so.
    void setRenderOwned(bool owned);
    // Control side: called by each later play(), outside the node's locks (null for none).
    void setPlayHook(std::function<void()> hook);
    // Render thread only, while render-owned: adds this period to the first `pass.mixed` frames
    // of `pass.out`, writes it over the frames after them and moves `pass.mixed` past what it
    // played. True when the node was playing and ran out of buffers.
    bool render(RenderPass& pass);

private:
    struct Scheduled;
    struct Core;
    std::shared_ptr<Core> core_;
    std::thread completions_;
};

} // namespace qm
