#include "WebSocket/SocketThread.h"

#include "WebSocket/WslayTask.h"

namespace qm::websocket {
namespace {

struct LoopSource {
    GSource source;
    SocketThread* thread;
};

// The socket thread's one source: posted jobs, the sockets, and the earliest deadline as the
// poll's timeout (rounded up, so that the loop never spins through the last millisecond).
gboolean prepareLoop(GSource* source, gint* timeout) {
    SocketThread& thread = *reinterpret_cast<LoopSource*>(source)->thread;
    *timeout = -1;
    if (thread.jobsPending.load(std::memory_order_acquire)) {
        *timeout = 0;
        return TRUE;
    }
    const gint64 due = thread.earliestDue();
    if (due == 0)
        return FALSE;
    const gint64 left = due - g_source_get_time(source);
    if (left <= 0) {
        *timeout = 0;
        return TRUE;
    }
    *timeout = static_cast<gint>(std::min<gint64>((left + 999) / 1000, G_MAXINT));
    return FALSE;
}

gboolean checkLoop(GSource* source) {
    SocketThread& thread = *reinterpret_cast<LoopSource*>(source)->thread;
    if (thread.jobsPending.load(std::memory_order_acquire))
        return TRUE;
    const gint64 due = thread.earliestDue();
    return due != 0 && due <= g_source_get_time(source); // ready sockets dispatch anyway
}

gboolean dispatchLoop(GSource* source, GSourceFunc, gpointer) {
    SocketThread& thread = *reinterpret_cast<LoopSource*>(source)->thread;
    if (thread.jobsPending.load(std::memory_order_acquire))
        thread.runJobs();
    thread.serviceSockets();
    thread.fireDue(g_get_monotonic_time());
    return G_SOURCE_CONTINUE;
}

GSourceFuncs loopFuncs = {prepareLoop, checkLoop, dispatchLoop, nullptr, nullptr, nullptr};

} // namespace

gint64 SocketThread::earliestDue() const {
    gint64 due = grace.dueUs;
    for (const auto& task : tasks) {
        const gint64 d = task->earliestDue();
        if (d != 0 && (due == 0 || d < due))
            due = d;
    }
    return due;
}

void SocketThread::fireDue(gint64 nowUs) {
    if (grace.due(nowUs)) {
        grace.disarm();
        quit = true;
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
        auto task = tasks[i];
        task->fireDue(nowUs);
    }
}

void SocketThread::serviceSockets() {
    for (size_t i = 0; i < tasks.size(); ++i) {
        auto task = tasks[i];
        task->serviceSocket();
    }
}

void SocketThread::windDownStep() {
    for (auto& task : tasks)
        if (!task->closed())
            return;
    quit = true;
}

void SocketThread::attachLoop() {
    loop = g_source_new(&loopFuncs, sizeof(LoopSource));
    reinterpret_cast<LoopSource*>(loop)->thread = this;
    // GLib takes a source's sockets out of the poll while it dispatches one that may not
    // recurse, and puts them back after, waking its own poll twice on the way; this loop
    // never runs inside its own dispatch.
    g_source_set_can_recurse(loop, TRUE);
    g_source_attach(loop, context);
}

void SocketThread::detachLoop() {
    g_source_destroy(loop);
    g_source_unref(loop);
    loop = nullptr;
}

} // namespace qm::websocket
