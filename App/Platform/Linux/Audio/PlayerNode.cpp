// The player node's two sides. The control side (scheduleBuffer, play, stop, the engine) is
// serialised by a mutex; the play side belongs to the render thread while the node is
// render-owned and to the control side, under that mutex, otherwise.
#include "PlayerNode.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qm {

struct PlayerNode::Scheduled {
    std::shared_ptr<PcmBuffer> buffer;
    std::function<void()> completion;
    const float* left = nullptr;
    const float* right = nullptr;
    uint32_t frames = 0;
    uint64_t epoch = 0;
};

struct PlayerNode::Core {
    // While render-owned, finished buffers are looked for about once per buffer played,
    // judged by the last one collected, within these bounds.
    static constexpr std::chrono::microseconds shortestPoll{2000};
    static constexpr std::chrono::microseconds longestPoll{20000};

    ~Core() {
        delete current;
        Scheduled* s = nullptr;
        while (incoming.pop(s))
            delete s;
        while (finished.pop(s))
            delete s;
        for (Scheduled* p : pending)
            delete p;
    }

    // Play side.
    void retire(Scheduled* s) {
        // Cannot fail: no more than the ring's capacity of buffers is ever past `pending`.
        finished.push(s);
    }

    // Play side: every buffer scheduled before the latest stop() is thrown away, in order.
    void discardStale(uint64_t latest) {
        if (current && current->epoch < latest) {
            retire(current);
            current = nullptr;
        }
        for (const Scheduled* const* f = incoming.front(); f && (*f)->epoch < latest;
             f = incoming.front()) {
            Scheduled* s = nullptr;
            incoming.pop(s);
            retire(s);
        }
    }

    // Under `mutex`.
    void settle() {
        while (!pending.empty() && inFlight.load() < incoming.capacity()) {
            incoming.push(pending.front());
            pending.pop_front();
            inFlight.fetch_add(1);
        }
        if (!renderOwned)
            discardStale(epoch);
    }

    bool render(const RenderPass& pass) {
        uint64_t s = state.load(std::memory_order_acquire);
        discardStale(s >> 1);
        if ((s & 1) == 0)
            return false;
        float gain = volume.load(std::memory_order_relaxed);
        uint32_t done = 0;
        while (done < pass.frames) {
            if (!current) {
                if (!incoming.pop(current))
                    return true;
                offset = 0;
                if (current->frames > 0 && pass.playouts) {
                    auto at = static_cast<int64_t>(done * 1e9 / pass.rate);
                    pass.playouts->push({pass.playNs + at, current->frames, current->left[0]});
                }
            }
            uint32_t take = std::min(pass.frames - done, current->frames - offset);
            float* out = pass.out + 2 * size_t{done};
            const float* left = current->left + offset;
            const float* right = current->right + offset;
            for (uint32_t i = 0; i < take; ++i) {
                out[2 * i] += left[i] * gain;
                out[2 * i + 1] += right[i] * gain;
            }
            done += take;
            offset += take;
            if (offset == current->frames) {
                retire(current);
                current = nullptr;
            }
        }
        return false;
    }

    void runCompletions() {
        pthread_setname_np(pthread_self(), "qm.completions");
        std::chrono::microseconds poll = shortestPoll;
        std::unique_lock lock(mutex);
        while (!quitting) {
            lock.unlock();
            Scheduled* s = nullptr;
            while (finished.pop(s)) {
                inFlight.fetch_sub(1);
                if (s->frames > 0)
                    poll = std::clamp(std::chrono::microseconds(static_cast<int64_t>(
                                          s->frames * 1e6 / s->buffer->format().sampleRate)),
                                      shortestPoll, longestPoll);
                if (s->completion)
                    s->completion();
                delete s;
            }
            lock.lock();
            settle();
            if (finished.size() > 0)
                continue;
            // A render thread retires buffers without waking anyone, so it is polled.
            if (renderOwned && inFlight.load() > 0)
                wake.wait_for(lock, poll);
            else
                wake.wait(lock, [&] {
                    return quitting || finished.size() > 0 || (renderOwned && inFlight.load() > 0);
                });
        }
    }

    SpscRing<Scheduled*> incoming{256};
    SpscRing<Scheduled*> finished{256};
    // The latest stop()'s epoch, shifted left by one, with bit 0 set while playing: one word,
    // so a period never sees a new epoch with an old play flag.
    std::atomic<uint64_t> state{0};
    std::atomic<float> volume{1};
    // Buffers pushed to `incoming` and not yet taken back out of `finished`.
    std::atomic<size_t> inFlight{0};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Scheduled*> pending; // beyond the rings' capacity, in order
    uint64_t epoch = 0;
    bool renderOwned = false;
    bool quitting = false;

    // Play side.
    Scheduled* current = nullptr;
    uint32_t offset = 0;
};

PlayerNode::PlayerNode()
    : core_(std::make_shared<Core>()), completions_([core = core_] { core->runCompletions(); }) {}

PlayerNode::~PlayerNode() {
    {
        std::lock_guard lock(core_->mutex);
        core_->quitting = true;
    }
    core_->wake.notify_all();
    // The last holder may be a completion running on that very thread.
    if (completions_.get_id() == std::this_thread::get_id())
        completions_.detach();
    else
        completions_.join();
}

void PlayerNode::scheduleBuffer(std::shared_ptr<PcmBuffer> buffer,
                                std::function<void()> completion) {
    auto s = std::make_unique<Scheduled>();
    if (buffer && buffer->format().channels > 0) {
        s->frames = buffer->frameLength();
        s->left = buffer->floatChannelData(0);
        s->right = buffer->floatChannelData(buffer->format().channels > 1 ? 1 : 0);
    }
    s->buffer = std::move(buffer);
    s->completion = std::move(completion);
    {
        std::lock_guard lock(core_->mutex);
        s->epoch = core_->epoch;
        core_->pending.push_back(s.release());
        core_->settle();
    }
    core_->wake.notify_all();
}

void PlayerNode::play() {
    std::lock_guard lock(core_->mutex);
    core_->state.store(core_->epoch << 1 | 1, std::memory_order_release);
}

void PlayerNode::stop() {
    {
        std::lock_guard lock(core_->mutex);
        ++core_->epoch;
        core_->state.store(core_->epoch << 1, std::memory_order_release);
        core_->settle();
    }
    core_->wake.notify_all();
}

void PlayerNode::setVolume(float volume) {
    core_->volume.store(volume, std::memory_order_relaxed);
}

float PlayerNode::volume() const {
    return core_->volume.load(std::memory_order_relaxed);
}

void PlayerNode::setRenderOwned(bool owned) {
    {
        std::lock_guard lock(core_->mutex);
        core_->renderOwned = owned;
        core_->settle();
    }
    core_->wake.notify_all();
}

bool PlayerNode::render(const RenderPass& pass) {
    return core_->render(pass);
}

} // namespace qm
