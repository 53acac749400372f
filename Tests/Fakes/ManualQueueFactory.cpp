/*
 * Keeps one queue per label and wraps its blocks so that runningQueue names the queue at work on
 * this thread.
 */
#include "ManualQueueFactory.h"

namespace qm::fakes {
namespace {

thread_local const std::string* running = nullptr;

} // namespace

const std::string& runningQueue() {
    static const std::string none;
    return running ? *running : none;
}

Block LabelledQueue::marked(Block block) {
    return [this, block = std::move(block)] {
        // The outer label is put back afterwards, so a block that runs another queue's blocks
        // regains its own.
        const std::string* outer = running;
        running = &label_;
        block();
        running = outer;
    };
}

std::shared_ptr<SerialQueue> ManualQueueFactory::makeSerialQueue(const std::string& label) {
    queue(label);
    return queues_.at(label);
}

LabelledQueue& ManualQueueFactory::queue(const std::string& label) {
    auto& slot = queues_[label];
    if (!slot)
        slot = std::make_shared<LabelledQueue>(label);
    return *slot;
}

int ManualQueueFactory::runUntilIdle() {
    int total = 0;
    for (;;) {
        int round = 0;
        for (auto& [label, queue] : queues_)
            round += queue->runUntilIdle();
        // A block may post to a queue already passed in this round, so only a round that ran
        // nothing ends the loop.
        if (round == 0)
            return total;
        total += round;
    }
}

} // namespace qm::fakes
