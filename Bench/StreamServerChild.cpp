// The child serves until its hold pipe closes, then writes the count of steps it sent and
// their times to the report pipe and exits.
#include "StreamServerChild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qm::bench {
namespace {

bool readAll(int fd, void* into, size_t bytes) {
    auto* at = static_cast<char*>(into);
    while (bytes > 0) {
        ssize_t n = read(fd, at, bytes);
        if (n <= 0)
            return false;
        at += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

ServerChild spawnServer(std::vector<testing::StreamStep> script) {
    int hold[2], report[2];
    if (pipe(hold) != 0 || pipe(report) != 0)
        std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        // Leaves this child with only its own ends, so that no other child keeps a sibling's
        // hold pipe open.
        for (int fd = 3; fd < 256; ++fd)
            if (fd != hold[0] && fd != report[1])
                close(fd);
        std::vector<int64_t> sent;
        {
            testing::PcmStreamServer server(std::move(script));
            int port = server.listening() ? std::stoi(server.url().substr(15)) : 0;
            (void)!write(report[1], &port, sizeof port);
            char byte;
            while (read(hold[0], &byte, 1) > 0) {
            }
            sent = server.sentAtNs();
        }
        uint64_t count = sent.size();
        (void)!write(report[1], &count, sizeof count);
        (void)!write(report[1], sent.data(), sent.size() * sizeof(int64_t));
        _exit(0);
    }
    close(hold[0]);
    close(report[1]);
    ServerChild child{pid, hold[1], report[0], 0};
    if (!readAll(child.report, &child.port, sizeof child.port) || child.port == 0)
        std::exit(1);
    return child;
}

std::vector<int64_t> endServer(const ServerChild& child) {
    close(child.hold);
    std::vector<int64_t> sent;
    uint64_t count = 0;
    if (readAll(child.report, &count, sizeof count) && count < (1u << 24)) {
        sent.resize(count);
        if (!readAll(child.report, sent.data(), count * sizeof(int64_t)))
            sent.clear();
    }
    close(child.report);
    waitpid(child.pid, nullptr, 0);
    return sent;
}

} // namespace qm::bench
