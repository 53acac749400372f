#pragma once
// A WebSocket factory that wraps a real one and notes when each binary message reached the
// client (CLOCK_MONOTONIC, the capture sink's clock) before handing it on unchanged.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "WebSocket.h"

namespace qm::testing {

struct Arrival {
    int64_t atNs = 0;
    size_t bytes = 0;
    std::string head; // the first bytes, up to 8
};

class ArrivalLog final : public WebSocketFactory {
public:
    explicit ArrivalLog(WebSocketFactory& inner) : inner_(inner) {}

    std::shared_ptr<WebSocketSession>
    makeSession(std::weak_ptr<WebSocketDelegate> delegate) override;

    // Any thread.
    std::vector<Arrival> arrivals() const;
    size_t count() const;
    void note(const WebSocketMessage& message);

private:
    WebSocketFactory& inner_;
    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
};

} // namespace qm::testing
