#pragma once
// A WebSocket server on 127.0.0.1 that writes exactly the bytes a test gives it: for answers
// and frames that a library server would never send (a refused or malformed upgrade,
// fragments, pings, a close in the middle of a stream). It serves one client, on a thread of
// its own, and records the frames the client sends back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

// One frame as a server sends it: unmasked.
std::string serverFrame(uint8_t opcode, const std::string& payload, bool final = true);
// A close frame's payload: the code, then the reason.
std::string closePayload(int code, const std::string& reason = {});
// The answer that accepts the upgrade asked for with `key`.
std::string acceptingAnswer(const std::string& key);

struct ClientFrame {
    uint8_t opcode = 0;
    std::string payload; // unmasked
};

class RawWebSocketServer {
public:
    // `reply` gets the client's Sec-WebSocket-Key and returns the bytes to write at once;
    // the server then reads the client's frames until a close frame, the end or 5 s.
    explicit RawWebSocketServer(std::function<std::string(const std::string& key)> reply);
    ~RawWebSocketServer();
    RawWebSocketServer(const RawWebSocketServer&) = delete;
    RawWebSocketServer& operator=(const RawWebSocketServer&) = delete;

    // ws://127.0.0.1:PORT/raw
    std::string url() const;
    // The client's frames, once it has closed or stopped sending.
    std::vector<ClientFrame> clientFrames();

private:
    void serve();

    std::function<std::string(const std::string&)> reply_;
    int listener_ = -1;
    int port_ = 0;
    std::promise<std::vector<ClientFrame>> frames_;
    std::future<std::vector<ClientFrame>> received_ = frames_.get_future();
    std::thread thread_;
};

} // namespace qm::testing
