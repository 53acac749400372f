#include "WebSocket/SocketThread.h"

#include "WebSocket/WslayTask.h"

namespace qm::websocket {
namespace {

// The poll's timeout for a deadline: rounded up, so that the loop never spins through the last
// millisecond; -1 for none.
gint timeoutFor(gint64 due, gint64 nowUs) {
    if (due == 0)
        return -1;
    const gint64 left = due - nowUs;
    return left <= 0 ? 0 : static_cast<gint>(std::min<gint64>((left + 999) / 1000, G_MAXINT));
}

struct LoopSource {
    GSource source;
    SocketThread* thread;
};

// The socket thread's one source: its wake-up, posted jobs, the sockets, and the earliest
// deadline as the poll's timeout.
gboolean prepareLoop(GSource* source, gint* timeout) {
    SocketThread& thread = *reinterpret_cast<LoopSource*>(source)->thread;
    *timeout = -1;
    if (thread.jobsPending.load(std::memory_order_acquire)) {
        *timeout = 0;
        return TRUE;
    }
    *timeout = timeoutFor(thread.earliestDue(), g_source_get_time(source));
    return *timeout == 0;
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
    if (g_source_query_unix_fd(source, thread.wakeTag) != 0)
        thread.drainWake();
    for (const auto& task : thread.tasks)
        task->notePolledByGLib();
    if (thread.jobsPending.load(std::memory_order_acquire))
        thread.runJobs();
    thread.serviceSockets();
    thread.fireDue(g_get_monotonic_time());
    return G_SOURCE_CONTINUE;
}

GSourceFuncs loopFuncs = {prepareLoop, checkLoop, dispatchLoop, nullptr, nullptr, nullptr};

} // namespace

void SocketThread::turn() {
    for (const auto& task : tasks)
        if (task->needsGLib()) {
            g_main_context_iteration(context, TRUE);
            return;
        }
    pollDirectly();
}

void SocketThread::pollDirectly() {
    pollFds_.clear();
    polledTasks_.clear();
    pollFds_.push_back({wakeFd, POLLIN, 0});
    for (const auto& task : tasks) {
        pollfd socket{-1, 0, 0};
        if (task->pollable(socket.fd, socket.events)) {
            pollFds_.push_back(socket);
            polledTasks_.push_back(task.get());
        }
    }
    const gint timeout = jobsPending.load(std::memory_order_acquire)
                             ? 0
                             : timeoutFor(earliestDue(), g_get_monotonic_time());
    if (poll(pollFds_.data(), pollFds_.size(), timeout) < 0)
        return; // interrupted: the next turn polls again
    if (pollFds_[0].revents != 0)
        drainWake();
    // The tasks are the ones polled until the jobs below run.
    for (size_t i = 0; i < polledTasks_.size(); ++i)
        polledTasks_[i]->polled = static_cast<GIOCondition>(pollFds_[i + 1].revents);
    if (jobsPending.load(std::memory_order_acquire))
        runJobs();
    serviceSockets();
    fireDue(g_get_monotonic_time());
}

void SocketThread::drainWake() const {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(wakeFd, &count, sizeof count);
}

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
    wakeTag = g_source_add_unix_fd(loop, wakeFd, G_IO_IN);
    g_source_attach(loop, context);
}

void SocketThread::detachLoop() {
    g_source_destroy(loop);
    g_source_unref(loop);
    loop = nullptr;
}

} // namespace qm::websocket
