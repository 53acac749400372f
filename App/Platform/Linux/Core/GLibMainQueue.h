#pragma once
// The main queue on GLib's default main context: whoever runs that context's loop is the
// main thread. Leaves out any loop of its own: the program runs g_main_loop_run itself.
#include "Queue.h"

namespace qm {

class GLibMainQueue : public MainQueue {
public:
    void async(Block block) override;
    void after(double seconds, Block block) override;
    std::shared_ptr<Timer> every(double seconds, Block tick) override;
    double now() const override;
};

} // namespace qm
