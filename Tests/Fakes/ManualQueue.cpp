/*
 * Holds blocks in a map ordered by due time, then by order of posting, and runs them on the thread
 * that calls runUntilIdle or advance. The clock moves only in advance; a repeating timer is a
 * block that posts its successor.
 */
#include "ManualQueue.h"

#include <atomic>

namespace qm::fakes {
namespace {

class ManualTimer : public Timer, public std::enable_shared_from_this<ManualTimer> {
public:
    ManualTimer(ManualQueue& queue, double interval, Block tick)
        : queue_(queue), interval_(interval), tick_(std::move(tick)) {}
    void arm() {
        // The queued block holds the timer weakly, so dropping the last outside reference ends the
        // ticking.
        std::weak_ptr<ManualTimer> weak = shared_from_this();
        queue_.after(interval_, [weak] {
            auto self = weak.lock();
            if (!self || self->invalid_)
                return;
            // Arming comes before the tick, so a tick that invalidates the timer also silences the
            // block just queued.
            self->arm();
            self->tick_();
        });
    }
    void invalidate() override { invalid_ = true; }

private:
    ManualQueue& queue_;
    double interval_;
    Block tick_;
    std::atomic<bool> invalid_{false};
};

} // namespace

std::shared_ptr<Timer> ManualQueue::every(double seconds, Block tick) {
    auto timer = std::make_shared<ManualTimer>(*this, seconds, std::move(tick));
    timer->arm();
    return timer;
}

double ManualQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualQueue::post(double delay, Block block) {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero, and the sequence number keeps blocks with equal due times
    // in posting order.
    blocks_.emplace(std::make_pair(now_ + (delay > 0 ? delay : 0), sequence_++), std::move(block));
}

bool ManualQueue::runOneDue() {
    Block block;
    {
        std::lock_guard lock(mutex_);
        auto first = blocks_.begin();
        if (first == blocks_.end() || first->first.first > now_)
            return false;
        block = std::move(first->second);
        blocks_.erase(first);
    }
    // The lock is released by now, so the block may post to this queue.
    block();
    return true;
}

int ManualQueue::runUntilIdle() {
    int ran = 0;
    while (runOneDue())
        ++ran;
    return ran;
}

int ManualQueue::advance(double seconds) {
    double until;
    {
        std::lock_guard lock(mutex_);
        until = now_ + seconds;
    }
    int ran = runUntilIdle();
    // The clock steps from one due time to the next. From 0 with a 0.5 s timer, advance(1.25)
    // ticks at 0.5 and 1, ends at 1.25 and leaves the next tick due at 1.5.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            auto first = blocks_.begin();
            if (first == blocks_.end() || first->first.first > until)
                break;
            now_ = first->first.first;
        }
        ran += runUntilIdle();
    }
    {
        std::lock_guard lock(mutex_);
        now_ = until;
    }
    return ran + runUntilIdle();
}

size_t ManualQueue::pending() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

double ManualQueue::nextDueIn() const {
    std::lock_guard lock(mutex_);
    if (blocks_.empty())
        return -1;
    return blocks_.begin()->first.first - now_;
}

} // namespace qm::fakes
