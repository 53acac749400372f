// One std::thread per serial queue, fed through a condition variable. A queue that goes
// away still runs what was queued on it, as a dispatch queue would; leaves out priorities
// and targeting one queue at another.
#include "ThreadQueueFactory.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qm {
namespace {

struct Pending {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Block> blocks;
    bool closing = false;
};

void drain(const std::shared_ptr<Pending>& pending, std::string label) {
    // Linux limits thread names to 15 bytes.
    pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
    std::unique_lock lock(pending->mutex);
    for (;;) {
        pending->wake.wait(lock, [&] { return pending->closing || !pending->blocks.empty(); });
        if (pending->blocks.empty())
            return;
        Block block = std::move(pending->blocks.front());
        pending->blocks.pop_front();
        lock.unlock();
        block();
        block = nullptr;
        lock.lock();
    }
}

class ThreadQueue : public SerialQueue {
public:
    explicit ThreadQueue(const std::string& label)
        : pending_(std::make_shared<Pending>()), thread_(drain, pending_, label) {}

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
    std::shared_ptr<Pending> pending_;
    std::thread thread_;
};

} // namespace

std::shared_ptr<SerialQueue> ThreadQueueFactory::makeSerialQueue(const std::string& label) {
    return std::make_shared<ThreadQueue>(label);
}

} // namespace qm
