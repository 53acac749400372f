#pragma once
// Implements WebSocket.h; the rest of this folder is its connections (WslayTask.h),
// their socket thread (SocketThread.h) and their upgrade (WebSocketHandshake.h).
// WebSocket client sessions: the frames are wslay's; the connection (GIO's GSocketClient, with
// GTlsClientConnection for wss://), the upgrade and the socket I/O are ours. One socket thread
// per session object. Leaves out subprotocols, extensions, proxies and reconnecting.
#include <memory>
#include <string>

#include "WebSocket.h"

namespace qm {

// Messages up to this size are delivered; a larger one closes the connection with 1009.
constexpr size_t webSocketMaxMessageBytes = size_t{1} << 20;
// A connection that has not opened this long after resume() fails its receive.
constexpr double webSocketOpenDeadlineSeconds = 10;

struct WslayWebSocketOptions {
    double openDeadlineSeconds = webSocketOpenDeadlineSeconds;
    // A PEM file of the certificate authorities that wss:// servers are checked against,
    // instead of the system's; empty for the system's.
    std::string trustedAuthorities;
};

std::unique_ptr<WebSocketFactory> makeWslayWebSocketFactory(WslayWebSocketOptions options = {});

} // namespace qm
