#pragma once
// A port on a loopback address that takes connections and never answers them: a request to it
// lasts until its deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace qm::mainloop {

class SilentPort {
public:
    explicit SilentPort(const char* host = "127.0.0.1") {
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, host, &address.sin_addr);
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(socket_, 8);
        socklen_t length = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() {
        for (int connection : accepted_)
            close(connection);
        close(socket_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int port() const { return port_; }
    // Connections made to it so far (each is taken and kept open, unanswered).
    int connections() {
        for (int connection; (connection = accept(socket_, nullptr, nullptr)) >= 0;)
            accepted_.push_back(connection);
        return static_cast<int>(accepted_.size());
    }

private:
    int socket_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

} // namespace qm::mainloop
