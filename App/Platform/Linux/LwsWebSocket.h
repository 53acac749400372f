#pragma once
// WebSocket client sessions on libwebsockets: one lws context per session object, served by a
// socket thread of its own. Leaves out subprotocols, extensions, proxies and reconnecting.
#include <memory>

#include "WebSocket.h"

namespace qm {

// Messages up to this size are delivered; a larger one closes the connection with 1009.
constexpr size_t webSocketMaxMessageBytes = size_t{1} << 20;
// A connection that has not opened this long after resume() fails its receive.
constexpr double webSocketOpenDeadlineSeconds = 10;

std::unique_ptr<WebSocketFactory>
makeLwsWebSocketFactory(double openDeadlineSeconds = webSocketOpenDeadlineSeconds);

} // namespace qm
