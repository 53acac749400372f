#pragma once
// A monitor-stream server for tests and benchmarks: a libsoup SoupServer on 127.0.0.1, on a
// thread and main context of its own, that plays a fixed script to each WebSocket client at
// the times the script gives, counted from the moment the client's WebSocket opened.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

struct StreamStep {
    enum class Kind { text, binary, close, breakOff };
    Kind kind = Kind::binary;
    std::string data;
    int64_t atNs = 0; // after the WebSocket opened
    int closeCode = 1000;
};

// The header, then one chunk every `intervalNs` (plus up to ±`jitterNs`, never out of order),
// the first chunk at 0.
std::vector<StreamStep> pacedStream(const std::string& header,
                                    const std::vector<std::string>& chunks, int64_t intervalNs,
                                    int64_t jitterNs = 0, unsigned seed = 1);

class PcmStreamServer {
public:
    // `pages` are answered on their paths (HTML, or by the extension script, style sheet,
    // SVG, JSON), so that a page and its stream share one origin; the body of any POST is
    // kept (see posted()). With `tlsCertificate`, a PEM file holding the server's certificate
    // and key, the server speaks TLS (wss:// and https://).
    explicit PcmStreamServer(std::vector<StreamStep> script,
                             std::map<std::string, std::string> pages = {},
                             std::string tlsCertificate = {});
    ~PcmStreamServer();
    PcmStreamServer(const PcmStreamServer&) = delete;
    PcmStreamServer& operator=(const PcmStreamServer&) = delete;

    // ws://127.0.0.1:PORT/monitor (wss:// with TLS)
    std::string url() const;
    // http://127.0.0.1:PORT + path (https:// with TLS)
    std::string pageUrl(const std::string& path) const;
    bool listening() const { return port_ > 0; }
    int connections() const { return connections_.load(); }
    // Steps sent to the latest client so far.
    int stepsSent() const { return stepsSent_.load(); }
    // When each of those steps was handed to the connection, CLOCK_MONOTONIC nanoseconds.
    std::vector<int64_t> sentAtNs() const;
    // The close code of the latest client's close frame, 0 before one came.
    int clientCloseCode() const { return clientCloseCode_.load(); }
    // Text messages the clients sent, and bodies of POST requests, in arrival order.
    std::vector<std::string> receivedTexts() const;
    std::vector<std::string> posted() const;

private:
    struct State;
    void serve();

    std::vector<StreamStep> script_;
    const std::map<std::string, std::string> pages_;
    const std::string tlsCertificate_;
    mutable std::mutex mutex_; // the three lists below
    std::vector<std::string> receivedTexts_;
    std::vector<std::string> posted_;
    std::vector<int64_t> sentAtNs_;
    State* state_ = nullptr; // server thread only, after start-up
    std::thread thread_;
    std::atomic<int> port_{0};
    std::atomic<bool> ready_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> stepsSent_{0};
    std::atomic<int> clientCloseCode_{0};
    void* context_ = nullptr; // the server thread's GMainContext
    void* loop_ = nullptr;
};

} // namespace qm::testing
