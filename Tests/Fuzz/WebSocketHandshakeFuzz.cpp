// Arbitrary bytes as a server's answer to the WebSocket upgrade, read whole and at every
// length the first byte picks: an accepted header ends in a blank line within the bound, and
// a piece of the answer is decided as the whole is once it holds the whole header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "WebSocket/WebSocketHandshake.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

constexpr std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using State = qm::UpgradeAnswer::State;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const qm::UpgradeAnswer whole = qm::readUpgradeAnswer(all, key);
    const size_t end = all.find("\r\n\r\n");
    if (whole.state == State::accepted) {
        require(whole.headerBytes == end + 4);
        require(whole.headerBytes <= qm::webSocketMaxHandshakeBytes);
        require(whole.error.empty());
    } else if (whole.state == State::refused) {
        require(!whole.error.empty() && whole.error.back() == '.');
    } else {
        require(end == std::string_view::npos && size < qm::webSocketMaxHandshakeBytes);
    }
    for (size_t step = size > 0 ? data[0] % 64 + 1 : 1, cut = 0; cut <= size; cut += step) {
        const qm::UpgradeAnswer part = qm::readUpgradeAnswer(all.substr(0, cut), key);
        if (end != std::string_view::npos && cut >= end + 4) {
            require(part.state == whole.state && part.error == whole.error);
            require(part.headerBytes == whole.headerBytes);
        } else if (part.state == State::accepted) {
            std::abort(); // accepted before its header ended
        }
    }
    return 0;
}
