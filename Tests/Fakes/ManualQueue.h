#pragma once
// A main queue on a virtual clock: blocks run only when the test says so.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Queue.h"

namespace qm::fakes {

class ManualQueue : public MainQueue {
public:
    void async(Block block) override { post(0, std::move(block)); }
    void after(double seconds, Block block) override { post(seconds, std::move(block)); }
    std::shared_ptr<Timer> every(double seconds, Block tick) override;
    double now() const override;

    // Runs every block that is due now, including those that running blocks add.
    // Returns the number of blocks run.
    int runUntilIdle();
    // Moves the clock forward by `seconds`, running each block when its time comes.
    int advance(double seconds);
    // Blocks waiting, due or not.
    size_t pending() const;
    // Seconds until the next block is due, or a negative value when none waits.
    double nextDueIn() const;

private:
    void post(double delay, Block block);
    bool runOneDue();

    mutable std::mutex mutex_;
    double now_ = 0;
    uint64_t sequence_ = 0;
    std::map<std::pair<double, uint64_t>, Block> blocks_;
};

} // namespace qm::fakes
