/*
 * Plays the server's side of a single WebSocket connection by hand on a plain socket, which lets a
 * test send any bytes it likes. The serving thread reads the client's handshake, passes its key to
 * `reply_`, sends the result unchanged and then decodes the client's frames until a close frame, a
 * timeout or the end of the connection. The collected frames reach the test through `frames_`,
 * which is set on each way out of `serve()`. The free functions build the usual pieces of such a
 * reply.
 */
#include "RawWebSocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "WebSocket/WebSocketHandshake.h"

namespace qm::testing {

// Builds an unmasked frame with the shortest length form that fits: 125 takes a single byte, 300
// becomes 126, 1, 44, and from 65536 on it is 127 followed by eight bytes, highest first.
std::string serverFrame(uint8_t opcode, const std::string& payload, bool final) {
    std::string frame;
    frame.push_back(static_cast<char>((final ? 0x80 : 0) | opcode));
    const size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(n));
    } else if (n < 65536) {
        frame.push_back(126);
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff));
    }
    return frame + payload;
}

// The code comes first in network byte order: 1000 becomes 0x03 0xE8.
std::string closePayload(int code, const std::string& reason) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// Ends with the blank line that closes the headers, so frames can be appended directly.
std::string acceptingAnswer(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           webSocketAccept(key) + "\r\n\r\n";
}

RawWebSocketServer::RawWebSocketServer(std::function<std::string(const std::string&)> reply)
    : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is stored only if all three calls succeed; clients that connect before the thread
    // accepts wait in the backlog.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

RawWebSocketServer::~RawWebSocketServer() {
    shutdown(listener_, SHUT_RDWR); // ends a wait for a client that never came
    // Joined before the close, so the descriptor cannot be reused while `serve()` still polls it.
    thread_.join();
    close(listener_);
}

std::string RawWebSocketServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/raw";
}

std::vector<ClientFrame> RawWebSocketServer::clientFrames() {
    if (received_.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return {};
    return received_.get();
}

void RawWebSocketServer::serve() {
    std::vector<ClientFrame> frames;
    pollfd waiting{listener_, POLLIN, 0};
    // The wait is bounded to ten seconds, so a client that never connects ends in an empty list
    // instead of a hang.
    const int client = poll(&waiting, 1, 10'000) == 1 ? accept(listener_, nullptr, nullptr) : -1;
    if (client < 0) {
        frames_.set_value(frames);
        return;
    }
    // After five silent seconds `recv` fails and `more()` returns false, which ends whichever read
    // loop is running.
    timeval limit{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char buffer[4096];
    auto more = [&] {
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got > 0)
            in.append(buffer, static_cast<size_t>(got));
        return got > 0;
    };
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536 && more()) {
    }
    std::string key;
    // Matched with this exact spelling; if it is absent, `reply_` gets an empty key.
    const std::string field = "Sec-WebSocket-Key: ";
    if (size_t at = in.find(field); at != std::string::npos)
        key = in.substr(at + field.size(), in.find("\r\n", at) - at - field.size());
    // Only the handshake is removed. Bytes after the blank line already belong to the first frame
    // and must stay.
    in.erase(0, in.find("\r\n\r\n") == std::string::npos ? in.size() : in.find("\r\n\r\n") + 4);
    const std::string out = reply_(key);
    for (size_t sent = 0; sent < out.size();) {
        // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    // The client's frames: masked, with payloads under 64 KiB.
    for (;;) {
        while (in.size() < 2 && more()) {
        }
        if (in.size() < 2)
            break;
        size_t length = static_cast<uint8_t>(in[1]) & 0x7f;
        size_t header = 2;
        if (length == 126) {
            while (in.size() < 4 && more()) {
            }
            if (in.size() < 4)
                break;
            length = static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]);
            header = 4;
        }
        const bool masked = (static_cast<uint8_t>(in[1]) & 0x80) != 0;
        // A masked payload of 5 bytes gives 2 + 4 + 5 = 11, so the payload starts at 11 - 5 = 6.
        const size_t whole = header + (masked ? 4 : 0) + length;
        while (in.size() < whole && more()) {
        }
        if (in.size() < whole)
            break;
        // The mask drops the FIN bit, so each fragment is listed as a frame of its own.
        ClientFrame frame{static_cast<uint8_t>(in[0] & 0x0f), in.substr(whole - length, length)};
        // The four key bytes start at `header` and repeat along the payload.
        for (size_t i = 0; masked && i < length; ++i)
            frame.payload[i] = static_cast<char>(frame.payload[i] ^ in[header + i % 4]);
        // Removes just this frame, as one read may have brought in several.
        in.erase(0, whole);
        frames.push_back(frame);
        if (frame.opcode == 0x8)
            break;
    }
    close(client);
    frames_.set_value(frames);
}

} // namespace qm::testing
