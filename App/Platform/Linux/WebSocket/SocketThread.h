#pragma once
// What a WebSocket session, its tasks and its socket thread share: the jobs posted to the
// thread, the gate that holds back callbacks once the session is invalidated, and the one
// GLib source that polls every task's socket and waits for the earliest deadline.
//
// While no task needs GLib (no connection attempt under way, no TLS), the thread polls the
// same sockets, its wake-up and the same deadline itself: GLib's turn of the loop (its locks,
// its thread-local context stack, its source bookkeeping) was about a quarter of the thread's
// time on a stream of 10 ms chunks.
#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "WebSocket.h"
#include "WebSocket/WslayWebSocket.h"

namespace qm::websocket {

using Job = std::function<void()>;

class WslayTask;

// A moment of the socket thread's clock (g_get_monotonic_time) at which something is due.
struct Deadline {
    gint64 dueUs = 0; // 0 when not armed
    void arm(gint64 afterUs) { dueUs = g_get_monotonic_time() + afterUs; }
    void disarm() { dueUs = 0; }
    bool due(gint64 nowUs) const { return dueUs != 0 && dueUs <= nowUs; }
};

// What a session, its tasks and its socket thread share.
struct SocketThread {
    SocketThread() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~SocketThread() {
        if (wakeFd >= 0)
            close(wakeFd);
        if (context)
            g_main_context_unref(context);
        if (authorities)
            g_object_unref(authorities);
    }

    bool onThread() const { return std::this_thread::get_id() == id; }

    // Any thread. Runs on the socket thread's next turn, never inside the call.
    void post(Job job) {
        {
            std::lock_guard lock(jobsMutex);
            if (jobsClosed)
                return;
            jobs.push_back(std::move(job));
        }
        jobsPending.store(true, std::memory_order_release);
        wake();
    }

    // Any thread: ends the socket thread's poll, GLib's or its own (the loop source polls
    // `wakeFd` too).
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
    }

    // Socket thread.
    void runJobs() {
        std::vector<Job> now;
        {
            std::lock_guard lock(jobsMutex);
            jobsPending.store(false, std::memory_order_relaxed);
            now.swap(jobs);
        }
        for (Job& job : now)
            job();
    }

    // Runs `callback` unless the session has been invalidated. Holding the gate while it runs
    // is what lets invalidateAndCancel() promise that no callback runs after it returns.
    void deliver(const Job& callback) {
        std::lock_guard lock(gate);
        if (!invalidated.load())
            callback();
    }

    // Socket thread: the loop source that polls the tasks' sockets, and its removal.
    void attachLoop();
    void detachLoop();
    // Socket thread: ends the loop once every connection is closed or the grace has passed.
    void windDownStep();
    // Socket thread: the earliest deadline of the thread and its tasks, 0 if none.
    gint64 earliestDue() const;
    void fireDue(gint64 nowUs);
    void serviceSockets();
    // Socket thread: one turn of the loop, GLib's or, while no task needs that, the thread's
    // own.
    void turn();

    GMainContext* context = nullptr; // made before the thread starts, never replaced
    GSource* loop = nullptr;         // the one source of the socket thread's context
    const int wakeFd;                // an eventfd: written by post(), drained by the loop
    gpointer wakeTag = nullptr;      // `wakeFd` in the loop source
    std::thread::id id;
    std::weak_ptr<WebSocketDelegate> delegate;
    WslayWebSocketOptions options;
    GTlsDatabase* authorities = nullptr; // read on the first wss:// connection, if asked for
    std::mutex gate;
    std::atomic<bool> invalidated{false};
    std::atomic<bool> ended{false}; // the thread has finished its work
    std::mutex jobsMutex;
    std::vector<Job> jobs;
    bool jobsClosed = false;
    std::atomic<bool> jobsPending{false};
    // Socket thread only, from here on.
    std::vector<std::shared_ptr<WslayTask>> tasks;
    bool windingDown = false;
    bool quit = false;
    Deadline grace;

    // Socket thread: takes what wake() wrote.
    void drainWake() const;

private:
    void pollDirectly();
    std::vector<pollfd> pollFds_;
    std::vector<WslayTask*> polledTasks_;
};

} // namespace qm::websocket
