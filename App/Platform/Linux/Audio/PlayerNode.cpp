// The player node's two sides. The control side (scheduleBuffer, play, stop, the engine) is
// serialised by a mutex; the play side belongs to the render thread while the node is
// render-owned and to the control side, under that mutex, otherwise.
// Finished buffers are collected by whichever of two threads gets there first: the thread
// that schedules the next buffer, or the node's completion thread, which steps in only
// once scheduling has gone quiet. A second mutex keeps their completions in order.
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
    const EncodedFrames* encoded = nullptr; // instead of the planes
    uint32_t frames = 0;
    uint64_t epoch = 0;
};

namespace {
// The node whose completions this thread is running, so that a completion scheduling a
// buffer on the same node does not collect from inside itself.
thread_local const void* collectingFor = nullptr;
} // namespace

struct PlayerNode::Core {
    // While render-owned and nobody schedules, finished buffers are looked for about once
    // per buffer played, judged by the last one collected, within these bounds.
    static constexpr std::chrono::microseconds shortestPoll{2000};
    static constexpr std::chrono::microseconds longestPoll{20000};
    // While buffers are being scheduled, how often the completion thread checks that they
    // still are: the longest a finished buffer of a stream that stopped waits for its
    // completion, beyond the poll.
    static constexpr std::chrono::microseconds quietCheck{100000};
    // The same while no buffer in flight has a completion: then only memory waits.
    static constexpr std::chrono::microseconds bareQuietCheck{1000000};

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

    // Play side: counts a buffer played out, unless a stop() since its scheduling has begun a
    // new count (a compare-and-swap, so that a stop() during this period cannot be undone).
    void countPlayed(const Scheduled& s) {
        const uint64_t tag = (s.epoch << frameBits) & ~frameMask;
        uint64_t word = played.load(std::memory_order_relaxed);
        while ((word & ~frameMask) == tag &&
               !played.compare_exchange_weak(word, word + s.frames, std::memory_order_release,
                                             std::memory_order_relaxed)) {
        }
    }

    // Play side: `frames` frames of `s` from `offset` on, times `gain`, added to `out` or
    // written there.
    static void play(const Scheduled& s, uint32_t offset, uint32_t frames, float gain, float* out,
                     bool add) {
        if (const EncodedFrames* e = s.encoded) {
            // Decoded here, fused with the gain: the frames are read once, as they play.
            (add ? e->mix : e->decode)(reinterpret_cast<const uint8_t*>(e->bytes.data()) +
                                           offset * e->frameBytes,
                                       frames, gain, out);
            return;
        }
        const float* left = s.left + offset;
        const float* right = s.right + offset;
        for (uint32_t i = 0; i < frames; ++i) {
            // 0 + v rather than v: the same bits as adding to silence, down to the sign of zero.
            out[2 * i] = (add ? out[2 * i] : 0.0f) + left[i] * gain;
            out[2 * i + 1] = (add ? out[2 * i + 1] : 0.0f) + right[i] * gain;
        }
    }

    bool render(RenderPass& pass) {
        uint64_t s = state.load(std::memory_order_acquire);
        discardStale(s >> 1);
        if ((s & 1) == 0)
            return false;
        float gain = volume.load(std::memory_order_relaxed);
        uint32_t done = 0;
        bool starved = false;
        while (done < pass.frames) {
            if (!current) {
                if (!incoming.pop(current)) {
                    starved = true;
                    break;
                }
                offset = 0;
                if (current->frames > 0 && pass.playouts) {
                    auto at = static_cast<int64_t>(done * 1e9 / pass.rate);
                    pass.playouts->push(
                        {pass.playNs + at, current->frames, current->buffer->sample(0, 0)});
                }
            }
            uint32_t take = std::min(pass.frames - done, current->frames - offset);
            // Added where an earlier node played, written after that.
            uint32_t added = std::min(take, pass.mixed > done ? pass.mixed - done : 0);
            float* out = pass.out + 2 * size_t{done};
            if (added > 0)
                play(*current, offset, added, gain, out, true);
            if (take > added)
                play(*current, offset + added, take - added, gain, out + 2 * size_t{added}, false);
            done += take;
            offset += take;
            if (offset == current->frames) {
                countPlayed(*current);
                retire(current);
                current = nullptr;
            }
        }
        pass.mixed = std::max(pass.mixed, done);
        return starved;
    }

    // Not on the render thread, without `mutex`. Runs the completions of the finished buffers,
    // oldest first; false when nothing was collected. `wait` false gives up when another
    // thread is collecting already.
    bool collect(bool wait) {
        if (collectingFor == this)
            return false;
        std::unique_lock run(running, std::defer_lock);
        if (wait)
            run.lock();
        else if (!run.try_lock())
            return false;
        collectingFor = this;
        bool any = false;
        Scheduled* s = nullptr;
        while (finished.pop(s)) {
            any = true;
            inFlight.fetch_sub(1);
            if (s->frames > 0)
                pollUs.store(std::clamp(
                    static_cast<int64_t>(s->frames * 1e6 / s->buffer->format().sampleRate),
                    int64_t{shortestPoll.count()}, int64_t{longestPoll.count()}));
            if (s->completion) {
                withCompletion.fetch_sub(1);
                s->completion();
            }
            delete s;
        }
        collectingFor = nullptr;
        return any;
    }

    void runCompletions() {
        pthread_setname_np(pthread_self(), "qm.completions");
        std::unique_lock lock(mutex);
        while (!quitting) {
            lock.unlock();
            collect(true);
            lock.lock();
            settle();
            if (finished.size() > 0)
                continue;
            // A render thread retires buffers without waking anyone, so it is polled; while
            // the producer collects as it schedules, the poll only checks that it still does.
            if (renderOwned && inFlight.load() > 0) {
                scheduling.store(false);
                wake.wait_for(lock, std::chrono::microseconds(pollUs.load()));
                while (!quitting && renderOwned && inFlight.load() > 0 &&
                       scheduling.exchange(false))
                    wake.wait_for(lock, withCompletion.load() > 0 ? quietCheck : bareQuietCheck);
            } else {
                idle = true;
                wake.wait(lock, [&] {
                    return quitting || finished.size() > 0 || (renderOwned && inFlight.load() > 0);
                });
                idle = false;
            }
        }
    }

    SpscRing<Scheduled*> incoming{256};
    SpscRing<Scheduled*> finished{256};
    // The latest stop()'s epoch, shifted left by one, with bit 0 set while playing: one word,
    // so a period never sees a new epoch with an old play flag.
    std::atomic<uint64_t> state{0};
    std::atomic<float> volume{1};
    // The latest stop()'s epoch in the top bits, the frames played out since in the low ones.
    static constexpr int frameBits = 40;
    static constexpr uint64_t frameMask = (uint64_t{1} << frameBits) - 1;
    std::atomic<uint64_t> played{0};
    // Buffers pushed to `incoming` and not yet taken back out of `finished`.
    std::atomic<size_t> inFlight{0};

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Scheduled*> pending; // beyond the rings' capacity, in order
    uint64_t epoch = 0;
    bool renderOwned = false;
    bool quitting = false;
    bool idle = false; // the completion thread waits without a timeout
    std::function<void()> playHook;

    // Held while completions run; taken without `mutex`, which a completion may need.
    std::mutex running;
    std::atomic<int64_t> pollUs{shortestPoll.count()};
    // Buffers in flight that carry a completion.
    std::atomic<size_t> withCompletion{0};
    // Set by each scheduleBuffer(), cleared by the completion thread as it looks.
    std::atomic<bool> scheduling{false};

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
    if (buffer && buffer->encoded()) {
        s->frames = buffer->frameLength();
        s->encoded = buffer->encoded();
    } else if (buffer && buffer->format().channels > 0) {
        s->frames = buffer->frameLength();
        s->left = buffer->floatChannelData(0);
        s->right = buffer->floatChannelData(buffer->format().channels > 1 ? 1 : 0);
    }
    s->buffer = std::move(buffer);
    s->completion = std::move(completion);
    if (s->completion)
        core_->withCompletion.fetch_add(1);
    // A completion run below may drop the last hold on this node.
    std::shared_ptr<Core> core = core_;
    bool idle = false;
    {
        std::lock_guard lock(core->mutex);
        s->epoch = core->epoch;
        core->pending.push_back(s.release());
        core->settle();
        idle = core->idle;
    }
    if (idle)
        core->wake.notify_all();
    core->scheduling.store(true);
    if (core->collect(false)) {
        std::lock_guard lock(core->mutex);
        core->settle();
    }
}

void PlayerNode::play() {
    std::function<void()> hook;
    {
        std::lock_guard lock(core_->mutex);
        core_->state.store(core_->epoch << 1 | 1, std::memory_order_release);
        hook = core_->playHook;
    }
    if (hook)
        hook();
}

void PlayerNode::setPlayHook(std::function<void()> hook) {
    std::lock_guard lock(core_->mutex);
    core_->playHook = std::move(hook);
}

void PlayerNode::stop() {
    {
        std::lock_guard lock(core_->mutex);
        ++core_->epoch;
        core_->state.store(core_->epoch << 1, std::memory_order_release);
        core_->played.store(core_->epoch << Core::frameBits, std::memory_order_release);
        core_->settle();
    }
    // What was thrown away is collected at the poll, not after the next quiet check.
    core_->scheduling.store(false);
    core_->wake.notify_all();
}

void PlayerNode::setVolume(float volume) {
    core_->volume.store(volume, std::memory_order_relaxed);
}

uint64_t PlayerNode::playedFrames() const {
    return core_->played.load(std::memory_order_acquire) & Core::frameMask;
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

bool PlayerNode::render(RenderPass& pass) {
    return core_->render(pass);
}

} // namespace qm
