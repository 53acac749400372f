// One std::thread per serial queue, fed through a condition variable. A queue that goes
// away still runs what was queued on it, as a dispatch queue would; leaves out priorities
// and targeting one queue at another.
#include "ThreadQueueFactory.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm {

// Holds the state that a queue's handle, its worker thread and the factory share. async() adds a
// block under the mutex and signals wake; the worker takes blocks in order, runs them unlocked and
// signals idle when none is left. Handle and worker each own the state, so it outlives a handle
// destroyed on its own thread, while the factory only watches it weakly.
struct ThreadQueuePending {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Block> blocks;
    bool closing = false;
    bool running = false;
};

namespace {

using Pending = ThreadQueuePending;

void drain(const std::shared_ptr<Pending>& pending, std::string label) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    std::unique_lock lock(pending->mutex);
    for (;;) {
        pending->wake.wait(lock, [&] { return pending->closing || !pending->blocks.empty(); });
        // Empty after the wait means closing. While blocks remain, a closing queue goes on running
        // them.
        if (pending->blocks.empty())
            return;
        Block block = std::move(pending->blocks.front());
        pending->blocks.pop_front();
        // Set under the same lock as the pop, so finishQueued() cannot see an empty queue while a
        // block is still in hand.
        pending->running = true;
        // A block may call async() on its own queue, which takes this mutex.
        lock.unlock();
        block();
        // Destroys the captures while unlocked, since they may hold the last reference to this
        // queue, whose destructor locks the mutex. It also comes before running is cleared, so a
        // finished queue has let go of them too.
        block = nullptr;
        lock.lock();
        pending->running = false;
        if (pending->blocks.empty())
            pending->idle.notify_all();
    }
}

class ThreadQueue : public SerialQueue {
public:
    ThreadQueue(std::shared_ptr<Pending> pending, const std::string& label)
        : pending_(std::move(pending)), thread_(drain, pending_, label) {}

    ~ThreadQueue() override {
        {
            std::lock_guard lock(pending_->mutex);
            pending_->closing = true;
        }
        pending_->wake.notify_one();
        // The last holder may be a block running on this very queue.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    void async(Block block) override {
        {
            std::lock_guard lock(pending_->mutex);
            pending_->blocks.push_back(std::move(block));
        }
        pending_->wake.notify_one();
    }

private:
    // Declared before thread_, so that it is initialised by the time the constructor copies it
    // into the new thread.
    std::shared_ptr<Pending> pending_;
    std::thread thread_;
};

} // namespace

ThreadQueueFactory::ThreadQueueFactory() = default;
ThreadQueueFactory::~ThreadQueueFactory() = default;

std::shared_ptr<SerialQueue> ThreadQueueFactory::makeSerialQueue(const std::string& label) {
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(mutex_);
        std::erase_if(made_, [](const std::weak_ptr<Pending>& p) { return p.expired(); });
        made_.push_back(pending);
    }
    return std::make_shared<ThreadQueue>(std::move(pending), label);
}

void ThreadQueueFactory::finishQueued(double seconds) {
    // Strong references are collected first, so that mutex_ is free during the waits and
    // makeSerialQueue() is not held up.
    std::vector<std::shared_ptr<Pending>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& made : made_)
            if (auto pending = made.lock())
                live.push_back(std::move(pending));
    }
    const auto bound = std::chrono::duration<double>(seconds);
    for (const auto& pending : live) {
        std::unique_lock lock(pending->mutex);
        // The bound starts afresh for each queue: three busy queues and 2 seconds can take 6.
        // Called from a block on one of these queues, this waits out the bound, as that queue
        // stays running.
        pending->idle.wait_for(lock, bound,
                               [&] { return pending->blocks.empty() && !pending->running; });
    }
}

} // namespace qm
