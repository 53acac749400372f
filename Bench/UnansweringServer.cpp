// Answers each upgrade with 101 and the accept key of RFC 6455 (SHA-1 of the key and the
// protocol's GUID, in base64), sends one header, and keeps the connection open unread.
#include "UnansweringServer.h"

#include <glib.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qm::bench {
namespace {

std::string acceptKey(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    guint8 digest[20];
    // Goes in as the room in digest and comes back as the bytes written, 20 for SHA-1; the base64
    // text is then 28 characters.
    gsize length = sizeof digest;
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(joined.data()),
                      static_cast<gssize>(joined.size()));
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    gchar* base64 = g_base64_encode(digest, length);
    std::string out = base64;
    g_free(base64);
    return out;
}

} // namespace

// The port is left 0 in the address, so the kernel picks a free one and getsockname reads it back.
// If bind, listen or getsockname fails, port_ stays 0 and no thread starts.
UnansweringServer::UnansweringServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

UnansweringServer::~UnansweringServer() {
    // While serve() waits for clients it sees the flag after at most one 20 ms poll. The join
    // comes before the close, so the thread does not poll a descriptor that is already closed.
    quit_.store(true);
    if (thread_.joinable())
        thread_.join();
    close(listener_);
}

std::string UnansweringServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/monitor";
}

void UnansweringServer::serve() {
    // Accepted sockets stay open here until the loop ends, also those whose request had no key, so
    // a client meets silence and not a closed connection.
    std::vector<int> held;
    while (!quit_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int client = accept(listener_, nullptr, nullptr);
        if (client < 0)
            continue;
        held.push_back(client);
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string field = "Sec-WebSocket-Key: ";
        size_t at = request.find(field);
        if (at == std::string::npos)
            continue;
        at += field.size();
        std::string key = request.substr(at, request.find("\r\n", at) - at);
        const std::string header = "{\"rate\":48000,\"bits\":16}";
        std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             acceptKey(key) + "\r\n\r\n";
        answer += static_cast<char>(0x81); // one unmasked text frame
        // The length fits in this one byte: the text has 24 bytes, and the short form of a frame
        // goes up to 125.
        answer += static_cast<char>(header.size());
        answer += header;
        (void)!write(client, answer.data(), answer.size());
        // Counted after the write call has returned, so a caller that waits for upgraded() to rise
        // does not run ahead of the answer.
        upgraded_.fetch_add(1);
    }
    for (int fd : held)
        close(fd);
}

} // namespace qm::bench
