#pragma once
// WebSocket client sessions on libsoup 3: one SoupSession per session object, living on a
// socket thread of its own. Leaves out subprotocols, extensions and reconnecting.
#include <memory>

#include "WebSocket.h"

namespace qm {

std::unique_ptr<WebSocketFactory> makeSoupWebSocketFactory();

} // namespace qm
