// The deadline of each HTTP request, on the real libsoup client against servers in this
// process on 127.0.0.1: one that never answers, one that sends slowly, a name server that
// never answers (through private-dns.sh), and libsoup's queue of connections per host. The
// deadlines run on a manual clock; the last test lets the real 3.0 s pass once. The client
// works on a thread of its own: one test answers it while this thread never turns its loop.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppModel.h"
#include "CapturedLog.h"
#include "Http.h"
#include "Linux/Http/SoupHttpClient.h"
#include "Linux/LinuxPlatform.h"
#include "MainLoop.h"
#include "ManifestServer.h"
#include "ManualQueue.h"
#include "Queue.h"
#include "TempFolder.h"

namespace qm {
namespace {

using mainloop::spinFor;
using mainloop::spinUntil;

// Accepts connections on 127.0.0.1 and reads what comes, on the default main context. It
// never answers, unless told to send `head` and then one more byte every `drip` seconds.
class SlowServer {
public:
    explicit SlowServer(std::string head = {}, double drip = 0)
        : head_(std::move(head)), drip_(drip) {
        service_ = g_socket_service_new();
        port_ = g_socket_listener_add_any_inet_port(G_SOCKET_LISTENER(service_), nullptr, nullptr);
        g_signal_connect(service_, "incoming", G_CALLBACK(incoming), this);
        g_socket_service_start(service_);
    }
    ~SlowServer() {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        for (auto& peer : peers_) {
            if (peer->drip)
                g_source_remove(peer->drip);
            g_cancellable_cancel(peer->cancellable);
        }
        spinFor(0.05); // lets the cancelled reads finish before the peers go
        g_object_unref(service_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int accepted() const { return static_cast<int>(peers_.size()); }
    int closed() const { return closed_; }

private:
    struct Peer {
        Peer(SlowServer* s, GSocketConnection* c) : server(s), connection(c) {}
        SlowServer* server;
        GSocketConnection* connection;
        GCancellable* cancellable = g_cancellable_new();
        char buffer[4096] = {};
        guint drip = 0;
        ~Peer() {
            g_object_unref(cancellable);
            g_object_unref(connection);
        }
    };

    static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*,
                             gpointer data) {
        auto* self = static_cast<SlowServer*>(data);
        auto peer = std::make_unique<Peer>(self, G_SOCKET_CONNECTION(g_object_ref(connection)));
        self->read(peer.get());
        if (!self->head_.empty()) {
            GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
            g_output_stream_write_all(out, self->head_.data(), self->head_.size(), nullptr, nullptr,
                                      nullptr);
            if (self->drip_ > 0)
                peer->drip =
                    g_timeout_add(static_cast<guint>(self->drip_ * 1000), dripOne, peer.get());
        }
        self->peers_.push_back(std::move(peer));
        return TRUE;
    }

    static gboolean dripOne(gpointer data) {
        auto* peer = static_cast<Peer*>(data);
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(peer->connection));
        GError* error = nullptr;
        if (g_output_stream_write(out, "x", 1, nullptr, &error) < 0) {
            g_clear_error(&error);
            peer->drip = 0;
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    void read(Peer* peer) {
        GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(peer->connection));
        g_input_stream_read_async(in, peer->buffer, sizeof peer->buffer, G_PRIORITY_DEFAULT,
                                  peer->cancellable, readDone, peer);
    }

    static void readDone(GObject* stream, GAsyncResult* result, gpointer data) {
        auto* peer = static_cast<Peer*>(data);
        gssize got = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
        if (got > 0) {
            peer->server->read(peer);
            return;
        }
        if (!g_cancellable_is_cancelled(peer->cancellable))
            ++peer->server->closed_;
    }

    std::string head_;
    double drip_;
    GSocketService* service_;
    guint16 port_ = 0;
    std::vector<std::unique_ptr<Peer>> peers_;
    int closed_ = 0;
};

// Answers one request with `response` from a thread of its own, with blocking calls, so that
// no main context needs to turn for it.
class OneAnswer {
public:
    explicit OneAnswer(std::string response) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 4) != 0)
            return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, response = std::move(response)] {
            int peer = accept(fd_, nullptr, nullptr);
            if (peer < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = recv(peer, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            send(peer, response.data(), response.size(), MSG_NOSIGNAL);
            close(peer);
        });
    }
    ~OneAnswer() {
        shutdown(fd_, SHUT_RDWR); // ends an accept() still waiting
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_;
    int port_ = 0;
    std::thread thread_;
};

// A name server on 127.0.0.1:53 that takes every query and answers none. Only inside
// private-dns.sh, where that address is the resolver's only server and the port is free.
class SilentNameServer {
public:
    SilentNameServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentNameServer() { close(fd_); }
    bool bound() const { return bound_; }
    // Queries received so far.
    int queries() {
        char packet[512];
        while (recv(fd_, packet, sizeof packet, 0) > 0)
            ++queries_;
        return queries_;
    }

private:
    int fd_;
    bool bound_ = false;
    int queries_ = 0;
};

bool privateDns() {
    const char* inside = std::getenv("QM_PRIVATE_DNS");
    return inside && std::string(inside) == "1";
}

class HttpDeadline : public ::testing::Test {
protected:
    // Ended by the completion: on the client's thread, or on this one at the deadline.
    class Pending {
    public:
        std::shared_ptr<HttpTask> task;
        void end(HttpResult result, double at) {
            {
                std::lock_guard hold(lock_);
                result_ = std::move(result);
                endedAt_ = at;
                endedOn_ = std::this_thread::get_id();
            }
            ended_.notify_all();
            g_main_context_wakeup(nullptr); // a spinUntil() waiting for it looks again
        }
        // Waits without turning any main context; false when it has not ended by then.
        bool waitFor(double seconds) {
            std::unique_lock hold(lock_);
            return ended_.wait_for(hold, std::chrono::duration<double>(seconds),
                                   [this] { return result_.has_value(); });
        }
        std::thread::id endedOn() const {
            std::lock_guard hold(lock_);
            return endedOn_;
        }
        std::optional<HttpResult> result() const {
            std::lock_guard hold(lock_);
            return result_;
        }
        double endedAt() const {
            std::lock_guard hold(lock_);
            return endedAt_;
        }

    private:
        mutable std::mutex lock_;
        std::condition_variable ended_;
        std::optional<HttpResult> result_;
        double endedAt_ = -1;
        std::thread::id endedOn_;
    };

    std::shared_ptr<Pending> get(const std::string& url, double timeout = 3.0, size_t maxBody = 0) {
        auto pending = std::make_shared<Pending>();
        HttpRequest request{*Url::parse(url), timeout, true, maxBody};
        pending->task = http.get(request, [this, pending](HttpResult result) {
            pending->end(std::move(result), clock.now());
        });
        return pending;
    }
    static bool timedOut(const Pending& p) {
        auto result = p.result();
        return result && result->error == httpTimedOut && !result->status;
    }

    fakes::ManualQueue clock;
    SoupHttpClient http{clock};
};

TEST_F(HttpDeadline, ASilentServerIsLeftAtTheDeadline) {
    SlowServer silent;
    auto probe = get(silent.base() + "manifest.webmanifest");
    ASSERT_TRUE(spinUntil([&] { return silent.accepted() == 1; }));
    spinFor(0.1);
    clock.advance(2.99);
    spinFor(0.05);
    EXPECT_FALSE(probe->result());
    clock.advance(0.01);
    ASSERT_TRUE(timedOut(*probe)) << (probe->result() ? probe->result()->error.value_or("") : "");
    EXPECT_DOUBLE_EQ(probe->endedAt(), 3.0);
    EXPECT_TRUE(spinUntil([&] { return silent.closed() == 1; })) << "its connection is let go";
}

TEST_F(HttpDeadline, BytesThatKeepComingDoNotPutTheDeadlineOff) {
    // Headers at once, then one body byte every 20 ms: an idle timer would never run out.
    SlowServer dribbling("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nQuill", 0.02);
    auto probe = get(dribbling.base() + "manifest.webmanifest");
    spinFor(0.3);
    clock.advance(2.9);
    spinFor(0.1);
    EXPECT_FALSE(probe->result());
    clock.advance(0.1);
    EXPECT_TRUE(timedOut(*probe));
}

TEST_F(HttpDeadline, RequestsQueuedForAConnectionEndAtTheirOwnDeadline) {
    SlowServer silent;
    std::vector<std::shared_ptr<Pending>> probes;
    for (int i = 0; i < 5; ++i) {
        probes.push_back(get(silent.base() + "manifest.webmanifest"));
        clock.advance(0.1);
    }
    spinFor(0.2);
    EXPECT_EQ(silent.accepted(), 2) << "libsoup opens two connections per host";
    clock.advance(2.5 + 1e-6); // 3.0 s after the first was asked
    spinFor(0.05);
    EXPECT_TRUE(timedOut(*probes[0]));
    EXPECT_FALSE(probes[1]->result());
    clock.advance(0.4);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(timedOut(*probes[i])) << i;
        EXPECT_NEAR(probes[i]->endedAt(), 3.0 + 0.1 * i, 1e-9) << i;
    }
}

TEST_F(HttpDeadline, CancelledRequestsGiveUpTheirConnections) {
    SlowServer silent;
    auto first = get(silent.base() + "a");
    auto second = get(silent.base() + "b");
    ASSERT_TRUE(spinUntil([&] { return silent.accepted() == 2; }));
    first->task->cancel();
    second->task->cancel();
    ASSERT_TRUE(spinUntil([&] { return silent.closed() == 2; }));
    // Newer requests get connections at once instead of waiting behind the cancelled ones.
    auto third = get(silent.base() + "c");
    auto fourth = get(silent.base() + "d");
    EXPECT_TRUE(spinUntil([&] { return silent.accepted() == 4; }, 2.0));
    clock.advance(3.0);
    EXPECT_FALSE(first->result()) << "a cancelled request never completes";
    EXPECT_FALSE(second->result());
    EXPECT_TRUE(timedOut(*third));
    EXPECT_TRUE(timedOut(*fourth));
}

TEST_F(HttpDeadline, BodyIsReadUpToItsBound) {
    std::string big(4 << 20, 'x');
    mainloop::ManifestServer server{
        {{"/big", {200, "Quillmere" + big, ""}}, {"/exact", {200, std::string(1000, 'y'), ""}}}};
    ASSERT_TRUE(server.listening());
    auto bounded = get(server.base("/big"), 3.0, 64 * 1024);
    auto exact = get(server.base("/exact"), 3.0, 1000);
    auto whole = get(server.base("/big"), 3.0, 0);
    ASSERT_TRUE(spinUntil([&] { return bounded->result() && exact->result() && whole->result(); }))
        << !!bounded->result() << !!exact->result() << !!whole->result();
    EXPECT_EQ(bounded->result()->status, 200);
    EXPECT_EQ(bounded->result()->body, ("Quillmere" + big).substr(0, 64 * 1024));
    EXPECT_TRUE(bounded->result()->bodyTruncated);
    EXPECT_EQ(exact->result()->body, std::string(1000, 'y'));
    EXPECT_FALSE(exact->result()->bodyTruncated);
    EXPECT_EQ(whole->result()->body->size(), big.size() + 9);
    EXPECT_FALSE(whole->result()->bodyTruncated);
}

TEST_F(HttpDeadline, AnAnswerIsReadWhileThisThreadNeverTurnsItsLoop) {
    // As while GTK's first present() holds the main thread: the request is connected, sent,
    // answered and read on the client's thread, and its completion runs there.
    OneAnswer server("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
                     "Quillmere");
    auto probe = get(server.base() + "manifest.webmanifest");
    ASSERT_TRUE(probe->waitFor(10.0));
    EXPECT_EQ(probe->result()->status, 200);
    EXPECT_EQ(probe->result()->body, "Quillmere");
    EXPECT_NE(probe->endedOn(), std::this_thread::get_id());
}

TEST_F(HttpDeadline, TheRestOfABodyPastItsBoundIsNeverRead) {
    // 70 KiB at once, then a byte every 20 ms of a body announced as 1 MB.
    SlowServer endless(
        "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(70 * 1024, 'Q'), 0.02);
    auto bounded = get(endless.base() + "manifest.webmanifest", 3.0, 64 * 1024);
    ASSERT_TRUE(spinUntil([&] { return bounded->result().has_value(); }, 2.0));
    EXPECT_TRUE(bounded->result()->bodyTruncated);
    EXPECT_EQ(bounded->result()->body->size(), 64u * 1024);
    EXPECT_TRUE(spinUntil([&] { return endless.closed() == 1; }, 2.0))
        << "its connection is closed";
}

TEST_F(HttpDeadline, ANameServerThatNeverAnswersIsLeftAtTheDeadline) {
    if (!privateDns())
        GTEST_SKIP() << "needs private-dns.sh (root, unshare)";
    SilentNameServer names;
    ASSERT_TRUE(names.bound());
    auto probe = get("http://desk.quillmere.test:8080/manifest.webmanifest");
    ASSERT_TRUE(spinUntil([&] { return names.queries() > 0; }, 2.0)) << "the lookup reached it";
    clock.advance(3.0);
    EXPECT_TRUE(timedOut(*probe));
}

// The one test on the real clock: every kind of stall above ends 3.0 s after the probe was
// asked, through AppModel::answers on the Linux platform.
TEST(HttpDeadlineRealClock, EveryProbeEndsThreeSecondsAfterItWasAsked) {
    AppModel::lastFailure = "";
    fakes::TempFolder folder;
    LinuxPlatform linux{{.settingsPath = folder.path() + "/settings.ini", .appFolder = {}}};
    fakes::CapturedLog log;
    Platform platform = linux.platform().with({.log = &log});

    SlowServer silent;
    SlowServer dribbling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 2.0);
    std::vector<std::string> bases(3, silent.base()); // three: one waits for a connection
    bases.push_back(dribbling.base());
    std::optional<SilentNameServer> names;
    if (privateDns()) {
        names.emplace();
        ASSERT_TRUE(names->bound());
        bases.push_back("http://desk.quillmere.test:8080/");
    }
    std::vector<double> took(bases.size(), -1);
    double started = platform.main.now();
    for (size_t i = 0; i < bases.size(); ++i)
        AppModel::answers(platform, *Url::parse(bases[i]), [&, i](bool answered) {
            EXPECT_FALSE(answered);
            took[i] = platform.main.now() - started;
        });
    ASSERT_TRUE(spinUntil([&] {
        for (double t : took)
            if (t < 0)
                return false;
        return true;
    }));
    for (size_t i = 0; i < bases.size(); ++i) {
        EXPECT_GE(took[i], 2.95) << bases[i];
        EXPECT_LT(took[i], 3.5) << bases[i];
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), bases.size());
    EXPECT_EQ(lines[0], "Quillmere: " + silent.base() + ": The request timed out.");
}

} // namespace
} // namespace qm
