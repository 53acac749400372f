// WebSocket sessions on wslay. Each session runs a thread (its socket thread) with a GLib main
// context of its own; the connections (WebSocket/WslayTask) live there and every call from
// outside is posted to it. One loop source polls every connection's socket and waits for the
// earliest deadline, so a wake-up costs one poll and one recv of up to 64 KiB, which wslay
// parses in place: payload is handed over in bulk, frame by frame.
//
// How endings show up:
// - the server closes (a close frame): the delegate gets webSocketDidClose(code, reason),
//   then the waiting or next receive fails with "The WebSocket closed with code N.";
// - the connection cannot be made, the upgrade is refused, the connection breaks (no close
//   frame), carries a message over webSocketMaxMessageBytes, or has not opened by the
//   deadline: the receive fails with the reason, and webSocketDidClose is not called;
// - cancel(code) sends a close frame with that code and waits for the server's answer.
// A session being invalidated gives its close handshakes 250 ms on its own thread; nobody
// waits for them, and the thread is joined once it has ended.
#include "WebSocket/WslayWebSocket.h"

#include <glib.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "WebSocket/SocketThread.h"
#include "WebSocket/WslayTask.h"

namespace qm {
namespace {

using websocket::SocketThread;
using websocket::WslayTask;

constexpr gint64 closeGraceUs = 250'000;
constexpr int goingAway = 1001;

// Joins the threads of ended sessions, so that nobody waits for a close handshake: a thread
// is joined once it has ended, or when the last session and the factory are gone.
class Reaper {
public:
    ~Reaper() {
        for (auto& [thread, shared] : threads_)
            join(thread);
    }

    void adopt(std::thread thread, std::shared_ptr<SocketThread> shared) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [](auto& entry) {
            if (!entry.second->ended.load())
                return false;
            join(entry.first);
            return true;
        });
        threads_.emplace_back(std::move(thread), std::move(shared));
    }

private:
    static void join(std::thread& thread) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }

    std::mutex mutex_;
    std::vector<std::pair<std::thread, std::shared_ptr<SocketThread>>> threads_;
};

class WslayWebSocketSession final : public WebSocketSession {
public:
    WslayWebSocketSession(std::weak_ptr<WebSocketDelegate> delegate,
                          const WslayWebSocketOptions& options, std::shared_ptr<Reaper> reaper)
        : shared_(std::make_shared<SocketThread>()), reaper_(std::move(reaper)) {
        shared_->delegate = std::move(delegate);
        shared_->options = options;
        shared_->context = g_main_context_new();
        std::promise<void> running;
        auto ready = running.get_future();
        thread_ = std::thread([shared = shared_, &running] { serve(shared, running); });
        ready.wait();
    }

    // Returns at once: the socket thread winds down on its own and the reaper joins it.
    ~WslayWebSocketSession() override {
        invalidateAndCancel();
        reaper_->adopt(std::move(thread_), shared_);
    }

    std::shared_ptr<WebSocketTask> webSocketTask(const Url& url) override {
        auto task = std::make_shared<WslayTask>(shared_, url);
        if (!shared_->invalidated.load())
            shared_->post([shared = shared_, task] { shared->tasks.push_back(task); });
        return task;
    }

    void invalidateAndCancel() override {
        if (shared_->onThread()) {
            // Inside a callback of this session: the gate is ours already.
            if (shared_->invalidated.exchange(true))
                return;
        } else {
            std::lock_guard lock(shared_->gate);
            if (shared_->invalidated.exchange(true))
                return;
        }
        shared_->post([shared = shared_] { windDown(shared); });
    }

private:
    static void serve(const std::shared_ptr<SocketThread>& shared, std::promise<void>& running) {
        pthread_setname_np(pthread_self(), "qm.socket");
        g_main_context_push_thread_default(shared->context);
        shared->attachLoop();
        shared->id = std::this_thread::get_id();
        running.set_value();
        while (!shared->quit)
            shared->turn();
        // Connections still open are dropped here; no delegate hears of it any more.
        for (auto& task : shared->tasks)
            task->release();
        // What the cancelled connection attempts still report.
        while (g_main_context_iteration(shared->context, FALSE)) {
        }
        {
            std::lock_guard lock(shared->jobsMutex);
            shared->jobsClosed = true;
            shared->jobs.clear();
        }
        shared->tasks.clear();
        shared->detachLoop();
        g_main_context_pop_thread_default(shared->context);
        shared->ended.store(true);
    }

    // Socket thread: closes what is open and ends the loop once all is closed, or after the
    // grace.
    static void windDown(const std::shared_ptr<SocketThread>& shared) {
        shared->windingDown = true;
        for (size_t i = 0; i < shared->tasks.size(); ++i) {
            auto task = shared->tasks[i];
            task->close(goingAway);
        }
        shared->grace.arm(closeGraceUs);
        shared->windDownStep();
    }

    std::shared_ptr<SocketThread> shared_;
    std::shared_ptr<Reaper> reaper_;
    std::thread thread_;
};

class WslayWebSocketFactory final : public WebSocketFactory {
public:
    explicit WslayWebSocketFactory(WslayWebSocketOptions options) : options_(std::move(options)) {}

    std::shared_ptr<WebSocketSession>
    makeSession(std::weak_ptr<WebSocketDelegate> delegate) override {
        return std::make_shared<WslayWebSocketSession>(std::move(delegate), options_, reaper_);
    }

private:
    WslayWebSocketOptions options_;
    std::shared_ptr<Reaper> reaper_ = std::make_shared<Reaper>();
};

} // namespace

std::unique_ptr<WebSocketFactory> makeWslayWebSocketFactory(WslayWebSocketOptions options) {
    return std::make_unique<WslayWebSocketFactory>(std::move(options));
}

} // namespace qm
