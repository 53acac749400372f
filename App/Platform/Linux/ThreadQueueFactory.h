#pragma once
// Serial queues with a thread each, named after the queue's label.
#include "Queue.h"

namespace qm {

class ThreadQueueFactory : public QueueFactory {
public:
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
};

} // namespace qm
