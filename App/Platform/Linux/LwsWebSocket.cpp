// WebSocket sessions on libwebsockets. Each session runs a thread (its socket thread) with one
// lws context; the connections live there and every call from outside is posted to it. lws
// reads up to 64 KiB per wake-up, so a 10 ms chunk costs one poll and one recv; libsoup, still
// the HTTP client, reads a frame in 1 KiB pieces with a poll round for each.
//
// How endings show up:
// - the server closes (a close frame): the delegate gets webSocketDidClose(code, reason),
//   then the waiting or next receive fails with "The WebSocket closed with code N.";
// - the connection cannot be made, breaks (no close frame), carries a message over
//   webSocketMaxMessageBytes, or has not opened by the deadline: the receive fails with the
//   reason, and webSocketDidClose is not called;
// - cancel(code) sends a close frame with that code and waits for the server's answer.
// A session being invalidated gives its close handshakes 250 ms on its own thread; nobody
// waits for them, and the thread is joined once it has ended.
#include "LwsWebSocket.h"

#include <libwebsockets.h>

#include <glib.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr size_t readBytes = 64 * 1024;
constexpr lws_usec_t closeGraceUs = 250 * LWS_US_PER_MS;
// Binary messages are read two at a time: the socket wakes its thread only once it holds two
// of the last size (SO_RCVLOWAT), which halves the wake-ups of a stream of small chunks. When
// nothing more has come this long after a read, whatever is there is read anyway.
constexpr int batchMessages = 2;
constexpr int batchMaxBytes = 32 * 1024;
constexpr lws_usec_t batchWaitUs = 25 * LWS_US_PER_MS;
constexpr int goingAway = LWS_CLOSE_STATUS_GOINGAWAY;
constexpr const char* protocolName = "quillmere";

using Job = std::function<void()>;

class LwsTask;

// A timer of the socket thread that finds its owner again.
struct Timer {
    lws_sorted_usec_list_t sul{}; // first, so that the callback's pointer is the timer's
    void* owner = nullptr;
};

// What a session, its tasks and its socket thread share.
struct SocketThread {
    bool onThread() const { return std::this_thread::get_id() == id; }

    // Any thread. Runs on the socket thread's next turn, never inside the call.
    void post(Job job) {
        if (!context)
            return;
        {
            std::lock_guard lock(jobsMutex);
            jobs.push_back(std::move(job));
        }
        lws_cancel_service(context);
    }

    // Socket thread.
    void runJobs() {
        std::vector<Job> now;
        {
            std::lock_guard lock(jobsMutex);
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

    // Socket thread: the vhost for ws:// or wss:// connections, made on first use. Only the
    // second loads the system's certificates, which costs about 50 ms of CPU.
    lws_vhost* vhost(bool secure) {
        lws_vhost*& made = secure ? secureVhost : plainVhost;
        if (!made) {
            lws_context_creation_info info{};
            info.port = CONTEXT_PORT_NO_LISTEN;
            info.protocols = protocols;
            info.vhost_name = secure ? "wss" : "ws";
            info.options = secure ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0;
            made = lws_create_vhost(context, &info);
        }
        return made;
    }

    static const lws_protocols protocols[];
    lws_context* context = nullptr; // made before the thread reports ready, never replaced
    lws_vhost* plainVhost = nullptr;
    lws_vhost* secureVhost = nullptr;
    std::thread::id id;
    std::weak_ptr<WebSocketDelegate> delegate;
    double openDeadlineSeconds = webSocketOpenDeadlineSeconds;
    std::mutex gate;
    std::atomic<bool> invalidated{false};
    std::atomic<bool> ended{false}; // the thread has finished its work
    std::mutex jobsMutex;
    std::vector<Job> jobs;
    // Socket thread only, from here on.
    std::vector<std::shared_ptr<LwsTask>> tasks;
    bool windingDown = false;
    bool quit = false;
    Timer grace;
    lws_usec_t batchDueUs = 0; // the latest batch timer armed, 0 when none waits

    // lws waits for its timers in whole milliseconds, rounded down, and then polls without
    // waiting until the timer is due: this sleeps through that last fraction instead, once
    // lws_service() has returned from such a wait.
    void sleepToBatchTimer() const {
        if (batchDueUs == 0)
            return;
        const lws_usec_t left = batchDueUs - lws_now_usecs();
        if (left > 0 && left < LWS_US_PER_MS)
            std::this_thread::sleep_for(std::chrono::microseconds(left));
    }
};

class LwsTask final : public WebSocketTask, public std::enable_shared_from_this<LwsTask> {
public:
    LwsTask(std::shared_ptr<SocketThread> thread, Url url)
        : thread_(std::move(thread)), url_(std::move(url)) {
        openTimer_.owner = this;
        batchTimer_.owner = this;
    }

    void resume() override {
        run([](LwsTask& self) { self.connect(); });
    }

    void receive(std::function<void(WebSocketReceive)> completion) override {
        // Armed at once from a completion (the usual case); from elsewhere through the loop.
        if (thread_->onThread())
            arm(std::move(completion));
        else
            run([completion = std::move(completion)](LwsTask& self) mutable {
                self.arm(std::move(completion));
            });
    }

    void sendText(const std::string& text,
                  std::function<void(std::optional<std::string>)> completion) override {
        run([text, completion = std::move(completion)](LwsTask& self) {
            std::optional<std::string> error;
            if (!self.open_ || self.closeCode_ != 0)
                error = "The WebSocket is not open.";
            else if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
                error = "The text is not valid UTF-8.";
            else {
                self.outbox_.push_back(text);
                lws_callback_on_writable(self.wsi_);
            }
            if (completion)
                self.thread_->deliver([&] { completion(error); });
        });
    }

    void cancel(int closeCode) override {
        run([closeCode](LwsTask& self) { self.close(closeCode); });
    }

    // Socket thread. Starts the close handshake, or gives up the connection attempt.
    void close(int code) {
        if (closeCode_ != 0 || !wsi_)
            return;
        closeCode_ = code;
        if (open_)
            lws_callback_on_writable(wsi_);
        else
            lws_set_timeout(wsi_, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
    }

    // Socket thread.
    bool closed() const { return wsi_ == nullptr; }

    // Socket thread, once the context is gone.
    void release() {
        lws_sul_cancel(&openTimer_.sul);
        lws_sul_cancel(&batchTimer_.sul);
        thread_->batchDueUs = 0;
        waiting_ = nullptr;
    }

    // Socket thread: what lws reports about this task's connection.
    int handle(lws* wsi, lws_callback_reasons reason, void* in, size_t len) {
        switch (reason) {
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            opened();
            return 0;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            return received(wsi, static_cast<const char*>(in), len);
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            return writable(wsi);
        case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
            peerClosed(static_cast<const unsigned char*>(in), len);
            return 0;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            end(in ? std::string(static_cast<const char*>(in))
                   : std::string("The WebSocket could not connect."));
            gone();
            return 0;
        case LWS_CALLBACK_CLIENT_CLOSED:
            end(closedBy_ != 0 ? "The WebSocket closed with code " + std::to_string(closedBy_) + "."
                : brokenBy_.empty() ? std::string("The WebSocket connection broke.")
                                    : brokenBy_);
            gone();
            return 0;
        case LWS_CALLBACK_WSI_DESTROY:
            gone();
            return 0;
        default:
            return 0;
        }
    }

private:
    void run(std::function<void(LwsTask&)> job) {
        if (thread_->invalidated.load())
            return;
        // A job posted before the session was invalidated still runs, ahead of the wind-down:
        // cancel(1000) followed by invalidateAndCancel() sends a 1000 close frame.
        thread_->post([weak = weak_from_this(), job = std::move(job)] {
            if (auto task = weak.lock())
                job(*task);
        });
    }

    void connect() {
        if (started_)
            return;
        started_ = true;
        const std::string& scheme = url_.scheme();
        const bool secure = scheme == "wss";
        if ((scheme != "ws" && !secure) || !url_.host() || url_.host()->empty()) {
            end("The URL " + url_.absoluteString() + " cannot be opened as a WebSocket.");
            return;
        }
        host_ = *url_.host();
        path_ = url_.path().empty() ? "/" : url_.path();
        if (url_.query())
            path_ += "?" + *url_.query();
        lws_client_connect_info info{};
        info.context = thread_->context;
        info.vhost = thread_->vhost(secure);
        info.address = host_.c_str();
        info.port = url_.port().value_or(secure ? 443 : 80);
        info.path = path_.c_str();
        info.host = host_.c_str();
        info.ssl_connection = secure ? LCCSCF_USE_SSL : 0;
        info.local_protocol_name = protocolName;
        info.userdata = this;
        info.pwsi = &wsi_;
        lws_sul_schedule(thread_->context, 0, &openTimer_.sul, openDeadline,
                         static_cast<lws_usec_t>(thread_->openDeadlineSeconds * LWS_US_PER_SEC));
        // A failure may already have been reported through the callback.
        if (!lws_client_connect_via_info(&info)) {
            wsi_ = nullptr;
            end("The WebSocket could not connect to " + url_.absoluteString() + ".");
        }
    }

    static void openDeadline(lws_sorted_usec_list_t* sul) {
        auto* self = static_cast<LwsTask*>(reinterpret_cast<Timer*>(sul)->owner);
        if (self->open_ || self->ended_)
            return;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", self->thread_->openDeadlineSeconds);
        self->end(std::string("The WebSocket did not open within ") + seconds + " seconds.");
        if (self->wsi_)
            lws_set_timeout(self->wsi_, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
    }

    void opened() {
        lws_sul_cancel(&openTimer_.sul);
        if (ended_) // the deadline passed first
            return;
        open_ = true;
        if (closeCode_ != 0)
            lws_callback_on_writable(wsi_);
        thread_->deliver([&] {
            if (auto delegate = thread_->delegate.lock())
                delegate->webSocketDidOpen(*this, "");
        });
    }

    int received(lws* wsi, const char* at, size_t len) {
        if (partial_.size() + len > webSocketMaxMessageBytes) {
            brokenBy_ = "A message of the WebSocket was larger than " +
                        std::to_string(webSocketMaxMessageBytes) + " bytes.";
            lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
            return -1;
        }
        if (partial_.empty() && lws_is_final_fragment(wsi)) {
            // The usual case: the whole message came in one read.
            inbox_.push_back({kindOf(wsi), std::string(at, len)});
            batch(wsi, len);
        } else {
            partial_.append(at, len);
            if (!lws_is_final_fragment(wsi))
                return 0;
            inbox_.push_back({kindOf(wsi), std::move(partial_)});
            partial_.clear();
        }
        pump();
        return 0;
    }

    // Asks for the next wake-up once two messages of this size are there, and for one anyway
    // once the stream pauses.
    void batch(lws* wsi, size_t messageBytes) {
        if (!lws_frame_is_binary(wsi))
            return;
        // The frame header of a server's message: 2 bytes, 4 from 126 bytes, 10 from 64 KiB.
        const size_t frame = messageBytes + (messageBytes < 126     ? 2
                                             : messageBytes < 65536 ? 4
                                                                    : 10);
        setLowWater(wsi, static_cast<int>(std::min<size_t>(batchMessages * frame, batchMaxBytes)));
        lws_sul_schedule(thread_->context, 0, &batchTimer_.sul, batchWaited, batchWaitUs);
        thread_->batchDueUs = batchTimer_.sul.us;
    }

    static void batchWaited(lws_sorted_usec_list_t* sul) {
        auto* self = static_cast<LwsTask*>(reinterpret_cast<Timer*>(sul)->owner);
        self->thread_->batchDueUs = 0;
        if (self->wsi_)
            self->setLowWater(self->wsi_, 1);
    }

    void setLowWater(lws* wsi, int bytes) {
        if (bytes == lowWater_)
            return;
        lowWater_ = bytes;
        int fd = lws_get_socket_fd(wsi);
        if (fd >= 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
    }

    static WebSocketMessage::Kind kindOf(lws* wsi) {
        return lws_frame_is_binary(wsi) ? WebSocketMessage::Kind::binary
                                        : WebSocketMessage::Kind::text;
    }

    int writable(lws* wsi) {
        if (closeCode_ != 0) {
            lws_close_reason(wsi, static_cast<lws_close_status>(closeCode_), nullptr, 0);
            return -1;
        }
        if (outbox_.empty())
            return 0;
        std::string& text = outbox_.front();
        std::vector<unsigned char> frame(LWS_PRE + text.size());
        std::copy(text.begin(), text.end(), frame.begin() + LWS_PRE);
        lws_write(wsi, frame.data() + LWS_PRE, text.size(), LWS_WRITE_TEXT);
        outbox_.pop_front();
        if (!outbox_.empty())
            lws_callback_on_writable(wsi);
        return 0;
    }

    void peerClosed(const unsigned char* payload, size_t len) {
        int code = len >= 2 ? payload[0] << 8 | payload[1] : LWS_CLOSE_STATUS_NO_STATUS;
        std::string reason = len > 2
                                 ? std::string(reinterpret_cast<const char*>(payload) + 2, len - 2)
                                 : std::string();
        if (code == LWS_CLOSE_STATUS_NO_STATUS || code == LWS_CLOSE_STATUS_ABNORMAL_CLOSE)
            return;
        closedBy_ = code;
        thread_->deliver([&] {
            if (auto delegate = thread_->delegate.lock())
                delegate->webSocketDidClose(*this, code, reason);
        });
    }

    // The connection is gone; lws will not call back about it again.
    void gone() {
        if (!wsi_)
            return;
        wsi_ = nullptr;
        lws_sul_cancel(&openTimer_.sul);
        lws_sul_cancel(&batchTimer_.sul);
        thread_->batchDueUs = 0;
        if (thread_->windingDown)
            windDownStep(thread_);
    }

public:
    // Socket thread: ends the loop once every connection is closed or the grace has passed.
    static void windDownStep(const std::shared_ptr<SocketThread>& shared) {
        for (auto& task : shared->tasks)
            if (!task->closed())
                return;
        shared->quit = true;
    }

private:
    void end(std::string error) {
        if (!ended_) {
            ended_ = true;
            endError_ = std::move(error);
        }
        pump();
    }

    // Socket thread.
    void arm(std::function<void(WebSocketReceive)> completion) {
        if (waiting_) {
            thread_->deliver([&] {
                completion({std::nullopt, "Another receive is already waiting."});
            });
            return;
        }
        waiting_ = std::move(completion);
        // Never handed out inside the call that armed it: pump() below picks it up when it is
        // the caller, and a later turn of the loop does otherwise.
        if (!pumping_ && (!inbox_.empty() || ended_))
            schedulePump();
    }

    void schedulePump() {
        thread_->post([weak = weak_from_this()] {
            if (auto task = weak.lock())
                task->pump();
        });
    }

    // Hands the queued messages, or the ending, to the waiting receives, one at a time.
    void pump() {
        if (pumping_)
            return;
        pumping_ = true;
        while (waiting_ && (!inbox_.empty() || ended_)) {
            WebSocketReceive result;
            if (!inbox_.empty()) {
                result.message = std::move(inbox_.front());
                inbox_.pop_front();
            } else {
                result.error = endError_;
            }
            const bool ending = !result.message;
            auto completion = std::move(waiting_);
            waiting_ = nullptr;
            thread_->deliver([&] { completion(std::move(result)); });
            if (ending)
                break;
        }
        pumping_ = false;
        // A receive armed again after the ending gets it on a later turn, not in a busy loop.
        if (waiting_ && inbox_.empty() && ended_)
            schedulePump();
    }

    std::shared_ptr<SocketThread> thread_;
    Url url_;
    // Socket thread only, from here on.
    std::string host_, path_; // what lws holds on to while connecting
    lws* wsi_ = nullptr;
    Timer openTimer_;
    Timer batchTimer_;
    int lowWater_ = 1; // the socket's SO_RCVLOWAT
    bool started_ = false;
    bool open_ = false;
    int closeCode_ = 0; // the close asked for, once asked
    int closedBy_ = 0;  // the server's close code, once it closed
    std::string partial_;
    std::deque<WebSocketMessage> inbox_;
    std::deque<std::string> outbox_;
    std::function<void(WebSocketReceive)> waiting_;
    bool pumping_ = false;
    std::string brokenBy_;
    bool ended_ = false;
    std::string endError_;
};

int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    if (reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED) {
        static_cast<SocketThread*>(lws_context_user(lws_get_context(wsi)))->runJobs();
        return 0;
    }
    if (!user)
        return 0;
    return static_cast<LwsTask*>(user)->handle(wsi, reason, in, len);
}

const lws_protocols SocketThread::protocols[] = {
    {protocolName, callback, 0, readBytes, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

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
        std::erase_if(threads_, [this](auto& entry) {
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

class LwsWebSocketSession final : public WebSocketSession {
public:
    LwsWebSocketSession(std::weak_ptr<WebSocketDelegate> delegate, double openDeadlineSeconds,
                        std::shared_ptr<Reaper> reaper)
        : shared_(std::make_shared<SocketThread>()), reaper_(std::move(reaper)) {
        shared_->delegate = std::move(delegate);
        shared_->openDeadlineSeconds = openDeadlineSeconds;
        std::promise<void> running;
        auto ready = running.get_future();
        thread_ = std::thread([shared = shared_, &running] { serve(shared, running); });
        ready.wait();
    }

    // Returns at once: the socket thread winds down on its own and the reaper joins it.
    ~LwsWebSocketSession() override {
        invalidateAndCancel();
        reaper_->adopt(std::move(thread_), shared_);
    }

    std::shared_ptr<WebSocketTask> webSocketTask(const Url& url) override {
        auto task = std::make_shared<LwsTask>(shared_, url);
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
        static std::once_flag quiet;
        // Failures reach the tasks through their callbacks; lws's own log would only repeat
        // them on stderr.
        std::call_once(quiet, [] { lws_set_log_level(0, nullptr); });
        lws_context_creation_info info{};
        info.port = CONTEXT_PORT_NO_LISTEN;
        info.user = shared.get();
        info.gid = -1;
        info.uid = -1;
        info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
        info.fd_limit_per_thread = 16;
        info.pt_serv_buf_size = readBytes;
        shared->id = std::this_thread::get_id();
        shared->context = lws_create_context(&info);
        // Made at once: posted jobs reach the thread through the protocol of a vhost.
        if (shared->context && !shared->vhost(false)) {
            lws_context_destroy(shared->context);
            shared->context = nullptr;
        }
        running.set_value();
        if (shared->context) {
            while (!shared->quit) {
                lws_service(shared->context, 0);
                shared->sleepToBatchTimer();
            }
            // Connections still open are dropped here; no delegate hears of it any more.
            lws_context_destroy(shared->context);
        }
        for (auto& task : shared->tasks)
            task->release();
        shared->tasks.clear();
        {
            std::lock_guard lock(shared->jobsMutex);
            shared->jobs.clear();
        }
        shared->ended.store(true);
    }

    // Socket thread: closes what is open and ends the loop once all is closed, or after the
    // grace.
    static void windDown(const std::shared_ptr<SocketThread>& shared) {
        shared->windingDown = true;
        for (auto& task : shared->tasks)
            task->close(goingAway);
        shared->grace.owner = shared.get();
        lws_sul_schedule(
            shared->context, 0, &shared->grace.sul,
            [](lws_sorted_usec_list_t* sul) {
                static_cast<SocketThread*>(reinterpret_cast<Timer*>(sul)->owner)->quit = true;
            },
            closeGraceUs);
        LwsTask::windDownStep(shared);
    }

    std::shared_ptr<SocketThread> shared_;
    std::shared_ptr<Reaper> reaper_;
    std::thread thread_;
};

class LwsWebSocketFactory final : public WebSocketFactory {
public:
    explicit LwsWebSocketFactory(double openDeadlineSeconds)
        : openDeadlineSeconds_(openDeadlineSeconds) {}

    std::shared_ptr<WebSocketSession>
    makeSession(std::weak_ptr<WebSocketDelegate> delegate) override {
        return std::make_shared<LwsWebSocketSession>(std::move(delegate), openDeadlineSeconds_,
                                                     reaper_);
    }

private:
    double openDeadlineSeconds_;
    std::shared_ptr<Reaper> reaper_ = std::make_shared<Reaper>();
};

} // namespace

std::unique_ptr<WebSocketFactory> makeLwsWebSocketFactory(double openDeadlineSeconds) {
    return std::make_unique<LwsWebSocketFactory>(openDeadlineSeconds);
}

} // namespace qm
