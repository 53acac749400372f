#pragma once
// Serial queues with a thread each, named after the queue's label.
#include <memory>
#include <mutex>
#include <vector>

#include "Queue.h"

namespace qm {

struct ThreadQueuePending;

class ThreadQueueFactory : public QueueFactory {
public:
    ThreadQueueFactory();
    ~ThreadQueueFactory() override;
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
    // Waits until every queue made here has run what was queued on it (at most `seconds`
    // for each), so that no block left on a queue runs after the services it uses are gone.
    void finishQueued(double seconds);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<ThreadQueuePending>> made_;
};

} // namespace qm
