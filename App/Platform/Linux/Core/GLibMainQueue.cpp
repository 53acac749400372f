// Blocks become one-shot sources attached to the default main context (attaching is
// thread-safe and wakes the loop); sources of equal priority run in the order attached,
// so async() keeps its order. Timers are repeating timeout sources.
#include "GLibMainQueue.h"

#include <glib.h>

#include <cmath>

#include "HandOff.h"

namespace qm {
namespace {

gboolean runOnce(gpointer data) {
    takeOver(data);
    (*static_cast<Block*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runRepeating(gpointer data) {
    takeOver(data);
    (*static_cast<Block*>(data))();
    return G_SOURCE_CONTINUE;
}

void deleteBlock(gpointer data) {
    takeOver(data);
    delete static_cast<Block*>(data);
}

guint milliseconds(double seconds) {
    return seconds > 0 ? static_cast<guint>(std::llround(seconds * 1000)) : 0;
}

void attach(GSource* source, GSourceFunc run, Block block) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* carried = new Block(std::move(block));
    g_source_set_callback(source, run, carried, deleteBlock);
    handOff(carried);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

// The timer stops on invalidate() or when its last handle goes, as a dropped handle
// would otherwise leave a tick running that nobody can stop.
class GLibTimer : public Timer {
public:
    explicit GLibTimer(GSource* source) : source_(source) {}
    ~GLibTimer() override { invalidate(); }
    void invalidate() override {
        if (!source_)
            return;
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }

private:
    GSource* source_;
};

} // namespace

void GLibMainQueue::async(Block block) {
    attach(g_idle_source_new(), runOnce, std::move(block));
}

void GLibMainQueue::after(double seconds, Block block) {
    attach(g_timeout_source_new(milliseconds(seconds)), runOnce, std::move(block));
}

std::shared_ptr<Timer> GLibMainQueue::every(double seconds, Block tick) {
    GSource* source = g_timeout_source_new(milliseconds(seconds));
    g_source_ref(source);
    attach(source, runRepeating, std::move(tick));
    return std::make_shared<GLibTimer>(source);
}

double GLibMainQueue::now() const {
    return static_cast<double>(g_get_monotonic_time()) / 1e6;
}

} // namespace qm
