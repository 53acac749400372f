#pragma once
// A WebSocket server on 127.0.0.1 that completes the upgrade and then never reads again: the
// close frame of a client that stops goes unanswered, as when the Wi-Fi is gone.
#include <atomic>
#include <string>
#include <thread>

namespace qm::bench {

class UnansweringServer {
public:
    UnansweringServer();
    ~UnansweringServer();
    UnansweringServer(const UnansweringServer&) = delete;
    UnansweringServer& operator=(const UnansweringServer&) = delete;

    // ws://127.0.0.1:PORT/monitor
    std::string url() const;
    // Upgrades answered so far.
    int upgraded() const { return upgraded_.load(); }

private:
    void serve();

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::atomic<int> upgraded_{0};
    std::thread thread_;
};

} // namespace qm::bench
