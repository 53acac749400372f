// The WebSocket client against servers on 127.0.0.1: the largest message it takes, what a
// larger one does, and an upgrade that is never answered.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "WslayWebSocket.h"
#include "PcmStreamServer.h"

namespace qm {
namespace {

using testing::StreamStep;

class Quiet final : public WebSocketDelegate {
public:
    void webSocketDidOpen(WebSocketTask&, const std::string&) override {}
    void webSocketDidClose(WebSocketTask&, int, const std::string&) override {}
};

// Receives until the first failure; every message's size, then the failure's text.
struct Received {
    std::vector<size_t> sizes;
    std::string error;
};

std::future<Received> receiveAll(const std::shared_ptr<WebSocketTask>& task) {
    struct Loop {
        std::weak_ptr<WebSocketTask> task;
        Received received;
        std::promise<Received> done;
        void arm(const std::shared_ptr<Loop>& self) {
            if (auto t = task.lock())
                t->receive([self](WebSocketReceive r) {
                    if (!r.message) {
                        self->received.error = r.error;
                        self->done.set_value(self->received);
                        return;
                    }
                    self->received.sizes.push_back(r.message->data.size());
                    self->arm(self);
                });
        }
    };
    auto loop = std::make_shared<Loop>();
    loop->task = task;
    auto future = loop->done.get_future();
    loop->arm(loop);
    return future;
}

struct Size {
    const char* name;
    size_t bytes;
    bool delivered;
};

class WebSocketMessageSize : public ::testing::TestWithParam<Size> {};

TEST_P(WebSocketMessageSize, MessagesUpToOneMebibyteArriveWholeLargerOnesEndTheStream) {
    const Size size = GetParam();
    testing::PcmStreamServer server({{StreamStep::Kind::binary, std::string(size.bytes, 'x'), 0},
                                     {StreamStep::Kind::binary, "after", 0},
                                     {StreamStep::Kind::close, "", 0}});
    ASSERT_TRUE(server.listening());
    auto delegate = std::make_shared<Quiet>();
    auto factory = makeWslayWebSocketFactory();
    auto session = factory->makeSession(delegate);
    auto task = session->webSocketTask(Url::parse(server.url()).value());
    task->resume();
    auto result = receiveAll(task);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Received received = result.get();
    if (size.delivered) {
        EXPECT_EQ(received.sizes, (std::vector<size_t>{size.bytes, 5}));
        EXPECT_EQ(received.error, "The WebSocket closed with code 1000.");
    } else {
        EXPECT_TRUE(received.sizes.empty());
        EXPECT_EQ(received.error, "A message of the WebSocket was larger than 1048576 bytes.");
        for (int i = 0; i < 500 && server.clientCloseCode() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.clientCloseCode(), 1009) << "message too big";
    }
    session->invalidateAndCancel();
}

INSTANTIATE_TEST_SUITE_P(Sizes, WebSocketMessageSize,
                         ::testing::Values(Size{"OneMebibyte", webSocketMaxMessageBytes, true},
                                           Size{"OneByteMore", webSocketMaxMessageBytes + 1,
                                                false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketOpening, AnUpgradeThatIsNeverAnsweredFailsTheReceiveAtTheDeadline) {
    // Listens and never accepts: the connection is made by the kernel, the upgrade request
    // goes unanswered.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/monitor";

    auto delegate = std::make_shared<Quiet>();
    // The deadline is the factory's; a short one keeps the test short.
    auto factory = makeWslayWebSocketFactory({.openDeadlineSeconds = 0.2, .trustedAuthorities = {}});
    auto session = factory->makeSession(delegate);
    auto task = session->webSocketTask(Url::parse(url).value());
    task->resume();
    auto result = receiveAll(task);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get().error, "The WebSocket did not open within 0.2 seconds.");
    session->invalidateAndCancel();
    close(silent);
}

} // namespace
} // namespace qm
