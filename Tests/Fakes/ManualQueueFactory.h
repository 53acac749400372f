#pragma once
// Serial queues on virtual time, one ManualQueue per label, all run by the test on its own
// thread. Each queue marks the blocks it runs, so a fake can tell which queue called it.
#include <map>
#include <memory>
#include <string>

#include "ManualQueue.h"
#include "Queue.h"

namespace qm::fakes {

// The label of the fake queue whose block runs on this thread now, or "" outside any.
const std::string& runningQueue();

class LabelledQueue : public MainQueue {
public:
    explicit LabelledQueue(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }

    void async(Block block) override { queue_.async(marked(std::move(block))); }
    void after(double seconds, Block block) override {
        queue_.after(seconds, marked(std::move(block)));
    }
    std::shared_ptr<Timer> every(double seconds, Block tick) override {
        return queue_.every(seconds, marked(std::move(tick)));
    }
    double now() const override { return queue_.now(); }

    int runUntilIdle() { return queue_.runUntilIdle(); }
    int advance(double seconds) { return queue_.advance(seconds); }
    size_t pending() const { return queue_.pending(); }

private:
    Block marked(Block block);

    std::string label_;
    ManualQueue queue_;
};

class ManualQueueFactory : public QueueFactory {
public:
    // The queue of `label`, made on first use; the same one every time after.
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
    LabelledQueue& queue(const std::string& label);
    // Runs every queue's due blocks, round after round, until none has any left.
    int runUntilIdle();

private:
    std::map<std::string, std::shared_ptr<LabelledQueue>> queues_;
};

} // namespace qm::fakes
