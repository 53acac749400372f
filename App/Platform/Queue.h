#pragma once
// Queues and timers: the main queue of the program, serial work queues, and the clock
// they run on. Tests replace all of them with a manual queue and a virtual clock.
#include <functional>
#include <memory>
#include <string>

namespace qm {

using Block = std::function<void()>;

// A repeating timer; invalidate() stops it for good. Handles are main-thread only.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
};

// Work that runs one block at a time, in the order queued. async() may be called from
// any thread.
class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    virtual void async(Block block) = 0;
};

// The main queue: blocks run on the main thread. async() and after() may be called from
// any thread; every() from the main thread.
class MainQueue : public SerialQueue {
public:
    virtual void after(double seconds, Block block) = 0;
    virtual std::shared_ptr<Timer> every(double seconds, Block tick) = 0;
    // Seconds on a monotonic clock (virtual time in tests).
    virtual double now() const = 0;
};

// Makes the serial queues that types own (each with its own thread on Linux).
class QueueFactory {
public:
    virtual ~QueueFactory() = default;
    virtual std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) = 0;
};

} // namespace qm
