#pragma once
// The client's half of the HTTP upgrade that opens a WebSocket (RFC 6455, section 4): the
// request, and the check of the server's answer. No subprotocol and no extension is asked for,
// so an answer that names one is refused.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// An answer whose header has not ended within this many bytes is refused.
constexpr size_t webSocketMaxHandshakeBytes = 16 * 1024;

// 16 bytes from the system's random source, in base64.
std::string webSocketKey();
// What the server must answer to `key`: base64(SHA-1(key + the protocol's GUID)).
std::string webSocketAccept(std::string_view key);
// `host` is the Host header's value, `target` the path with its query.
std::string webSocketUpgradeRequest(std::string_view host, std::string_view target,
                                    std::string_view key);

struct UpgradeAnswer {
    enum class State { incomplete, accepted, refused };
    State state = State::incomplete;
    size_t headerBytes = 0; // accepted: the bytes up to the blank line; what follows is frames
    std::string error;      // refused: why, as a sentence
};

// Reads what has come of the answer so far.
UpgradeAnswer readUpgradeAnswer(std::string_view received, std::string_view key);

} // namespace qm
