// The upgrade request and the check of its answer. SHA-1 and base64 are GLib's, the key's
// bytes come from getrandom(2).
#include "WebSocket/WebSocketHandshake.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace qm {
namespace {

// RFC 6455 fixes this string; the server appends the same text to the key, so changing a character
// would make each valid answer fail the accept check.
constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view answerOf = "The server's answer to the WebSocket upgrade ";

std::string base64(const unsigned char* bytes, size_t length) {
    gchar* text = g_base64_encode(bytes, length);
    std::string out(text);
    g_free(text);
    return out;
}

// The sizes are compared first because the views are not null-terminated and a bounded compare
// alone would accept a longer `b` that merely starts with `a`. Folding is ASCII only, so the
// locale has no influence.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Whether the comma-separated list holds `token`, in any case.
bool listHolds(std::string_view list, std::string_view token) {
    // For "keep-alive, Upgrade" the first pass tests "keep-alive", then " Upgrade" is trimmed and
    // matches. On the last element `comma` is npos, which makes substr() take the whole rest.
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (equalsIgnoringCase(trimmed(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

UpgradeAnswer refused(std::string error) {
    return {UpgradeAnswer::State::refused, 0, std::move(error)};
}

} // namespace

std::string webSocketKey() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom() may be interrupted by a signal; EINTR adds nothing to `got` and the loop asks
    // again for the bytes still lacking. Other errors throw, so a key is never built from a partly
    // filled buffer.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("getrandom failed");
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    return base64(bytes, sizeof bytes);
}

// Encodes the raw 20-byte digest, not its hex form, which gives 28 characters.
std::string webSocketAccept(std::string_view key) {
    std::string joined = std::string(key) + std::string(guid);
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(joined.data()),
                      static_cast<gssize>(joined.size()));
    uint8_t digest[20];
    // In and out: the buffer's size going in, the number of bytes written coming back.
    gsize length = sizeof digest;
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    return base64(digest, length);
}

std::string webSocketUpgradeRequest(std::string_view host, std::string_view target,
                                    std::string_view key) {
    std::string request;
    // The fixed text takes 114 bytes and a key from webSocketKey() 24, so 160 spares the appends a
    // reallocation.
    request.reserve(160 + host.size() + target.size());
    request.append("GET ").append(target).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(host).append("\r\n");
    request.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    request.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    request.append("Sec-WebSocket-Version: 13\r\n\r\n");
    return request;
}

// Keeps no state between calls: it parses `received` from its first byte, so the caller passes
// everything read so far, along with the key it sent.
UpgradeAnswer readUpgradeAnswer(std::string_view received, std::string_view key) {
    const size_t end = received.find("\r\n\r\n");
    const size_t headerBytes = end == std::string_view::npos ? received.size() : end + 4;
    // An unfinished header that already fills the limit is refused too, since its end could only
    // come beyond it.
    if (headerBytes > webSocketMaxHandshakeBytes ||
        (end == std::string_view::npos && received.size() >= webSocketMaxHandshakeBytes))
        return refused(std::string(answerOf) + "is longer than " +
                       std::to_string(webSocketMaxHandshakeBytes) + " bytes.");
    // The blank line has not arrived yet: a default answer, neither accepted nor refused with an
    // error.
    if (end == std::string_view::npos)
        return {};

    // Keeping the last line's CRLF means the searches for "\r\n" below always succeed and `header`
    // ends up exactly empty.
    std::string_view header = received.substr(0, end + 2); // each line ends in CRLF
    size_t lineEnd = header.find("\r\n");
    std::string_view status = header.substr(0, lineEnd);
    header.remove_prefix(lineEnd + 2);
    // "HTTP/1.1 101 Switching Protocols"
    if (status.size() < 12 || !status.starts_with("HTTP/1.") || status[8] != ' ' ||
        !g_ascii_isdigit(status[9]) || !g_ascii_isdigit(status[10]) ||
        !g_ascii_isdigit(status[11]) || (status.size() > 12 && status[12] != ' '))
        return refused(std::string(answerOf) + "is not HTTP.");
    // "HTTP/1." and the minor digit fill offsets 0 to 7 and the space is at 8, so the code sits at
    // 9 to 11. Redirects and authentication demands end here as well.
    if (status.substr(9, 3) != "101")
        return refused("The server refused the WebSocket upgrade with HTTP status " +
                       std::string(status.substr(9, 3)) + ".");

    // The first three must be proven by a header; `asked` holds until one contradicts it.
    bool upgrade = false, connection = false, accepted = false, asked = true;
    const std::string expected = webSocketAccept(key);
    while (!header.empty()) {
        lineEnd = header.find("\r\n");
        std::string_view line = header.substr(0, lineEnd);
        header.remove_prefix(lineEnd + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return refused(std::string(answerOf) + "is not HTTP.");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        // Connection accumulates over repeated lines, as its list may be split among them; for
        // Upgrade and Sec-WebSocket-Accept the last line decides. The accept value is compared
        // exactly because base64 is case-sensitive.
        if (equalsIgnoringCase(name, "Upgrade"))
            upgrade = equalsIgnoringCase(value, "websocket");
        else if (equalsIgnoringCase(name, "Connection"))
            connection = connection || listHolds(value, "upgrade");
        else if (equalsIgnoringCase(name, "Sec-WebSocket-Accept"))
            accepted = value == expected;
        else if ((equalsIgnoringCase(name, "Sec-WebSocket-Extensions") ||
                  equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) &&
                 !value.empty())
            asked = false;
    }
    // Tested after the loop, so the order of the headers does not matter.
    if (!upgrade)
        return refused(std::string(answerOf) + "lacks \"Upgrade: websocket\".");
    if (!connection)
        return refused(std::string(answerOf) + "lacks \"Connection: Upgrade\".");
    if (!accepted)
        return refused(std::string(answerOf) + "has a wrong Sec-WebSocket-Accept.");
    if (!asked)
        return refused(std::string(answerOf) + "names an extension or subprotocol that was not "
                                               "asked for.");
    // `headerBytes` includes the blank line; whatever follows it in `received` is already
    // WebSocket data. With `end` at 125, that data starts at offset 129.
    return {UpgradeAnswer::State::accepted, headerBytes, {}};
}

} // namespace qm
