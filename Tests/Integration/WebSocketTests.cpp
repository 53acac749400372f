// The WebSocket client against servers on 127.0.0.1: the largest message it takes, what a
// larger one does, an upgrade that is never answered or is refused, fragments, pings, a close
// in the middle of a stream and a second stream opened while the first streams.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <future>
#include <thread>

#include "PcmStreamServer.h"
#include "RawWebSocketServer.h"
#include "TempFolder.h"
#include "WebSocket/WslayWebSocket.h"

namespace qm {
namespace {

using testing::StreamStep;

// For tests that judge a stream only by what its receives return.
class Quiet final : public WebSocketDelegate {
public:
    void webSocketDidOpen(WebSocketTask&, const std::string&) override {}
    void webSocketDidClose(WebSocketTask&, int, const std::string&) override {}
};

// Counts the opens and keeps the closes (on the socket thread; read once the receives ended).
class Recorder final : public WebSocketDelegate {
public:
    // Atomic because a test polls the count while the socket thread may still be raising it.
    void webSocketDidOpen(WebSocketTask&, const std::string&) override { ++opened; }
    void webSocketDidClose(WebSocketTask&, int code, const std::string& reason) override {
        closes.push_back({code, reason});
    }
    std::atomic<int> opened{0};
    std::vector<std::pair<int, std::string>> closes;
};

// Receives until the first failure; every message (and its size), then the failure's text.
struct Received {
    std::vector<size_t> sizes;
    std::vector<WebSocketMessage> messages;
    std::string error;
};

// With `cancelAfter`, the task is cancelled with 1000 once that many messages came.
std::future<Received> receiveAll(const std::shared_ptr<WebSocketTask>& task,
                                 size_t cancelAfter = SIZE_MAX) {
    // Each pending receive holds a shared pointer to the loop, which keeps it alive after
    // receiveAll has returned. The task is held weakly, since a task that owns its callback and a
    // callback that owns the task would keep each other alive.
    struct Loop {
        std::weak_ptr<WebSocketTask> task;
        size_t cancelAfter;
        Received received;
        std::promise<Received> done;
        // Asks for a single message; the callback arms the next receive. If the task is already
        // gone, nothing is armed, and once the loop's last reference goes, the future reports a
        // broken promise.
        void arm(const std::shared_ptr<Loop>& self) {
            if (auto t = task.lock())
                t->receive([self](WebSocketReceive r) {
                    // No message means the stream has ended. Returning without arming again
                    // ensures that the promise is set once; a second set_value would throw.
                    if (!r.message) {
                        self->received.error = r.error;
                        self->done.set_value(self->received);
                        return;
                    }
                    // The size is read before the next line moves the message away.
                    self->received.sizes.push_back(r.message->data.size());
                    self->received.messages.push_back(std::move(*r.message));
                    // Compared for equality, so the cancel goes out once, when the count reaches
                    // the limit. The default SIZE_MAX is never reached.
                    if (self->received.messages.size() == self->cancelAfter)
                        if (auto t = self->task.lock())
                            t->cancel(1000);
                    // Armed again even after the cancel, since the failure that follows is what
                    // completes the promise.
                    self->arm(self);
                });
        }
    };
    auto loop = std::make_shared<Loop>();
    loop->task = task;
    loop->cancelAfter = cancelAfter;
    auto future = loop->done.get_future();
    loop->arm(loop);
    return future;
}

// One case: the size of the first message, and whether it should arrive or end the stream.
struct Size {
    const char* name;
    size_t bytes;
    bool delivered;
};

class WebSocketMessageSize : public ::testing::TestWithParam<Size> {};

TEST_P(WebSocketMessageSize, MessagesUpToOneMebibyteArriveWholeLargerOnesEndTheStream) {
    const Size size = GetParam();
    // The message under test is followed by a short one, which shows whether the stream goes on
    // after it, and then by a close.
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
    // Waiting with a limit turns a stream that never ends into a failed test; get() alone would
    // block forever.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Received received = result.get();
    if (size.delivered) {
        // The 5 is the length of "after".
        EXPECT_EQ(received.sizes, (std::vector<size_t>{size.bytes, 5}));
        EXPECT_EQ(received.error, "The WebSocket closed with code 1000.");
    } else {
        // Neither message arrives: the large one is not handed over, not even in part, and the
        // stream is over before "after".
        EXPECT_TRUE(received.sizes.empty());
        EXPECT_EQ(received.error, "A message of the WebSocket was larger than 1048576 bytes.");
        // The client's receive can fail before the server has read the close frame, so the code is
        // polled for up to 500 times 10 ms, or 5 s, with 0 standing for none yet. The session is
        // invalidated only afterwards, so that the close frame has time to get out.
        for (int i = 0; i < 500 && server.clientCloseCode() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(server.clientCloseCode(), 1009) << "message too big";
    }
    session->invalidateAndCancel();
}

// The two sides of the limit: 1048576 bytes still pass, 1048577 do not.
INSTANTIATE_TEST_SUITE_P(Sizes, WebSocketMessageSize,
                         ::testing::Values(Size{"OneMebibyte", webSocketMaxMessageBytes, true},
                                           Size{"OneByteMore", webSocketMaxMessageBytes + 1,
                                                false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketOpening, AnUpgradeThatIsNeverAnsweredFailsTheReceiveAtTheDeadline) {
    // Listens and never accepts: the connection is made by the kernel, the upgrade request
    // goes unanswered.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind. getsockname then writes it back
    // into `address`, and only after that can the URL be built.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/monitor";

    auto delegate = std::make_shared<Quiet>();
    // The deadline is the factory's; a short one keeps the test short.
    auto factory =
        makeWslayWebSocketFactory({.openDeadlineSeconds = 0.2, .trustedAuthorities = {}});
    auto session = factory->makeSession(delegate);
    auto task = session->webSocketTask(Url::parse(url).value());
    task->resume();
    auto result = receiveAll(task);
    // The 20 s only guard against a hang; the failure is due after the 0.2 s given to the factory.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get().error, "The WebSocket did not open within 0.2 seconds.");
    session->invalidateAndCancel();
    close(silent);
}

// A whole stream in one call: opens it, receives until it ends and shuts the session down. The
// delegate stays with the caller, who can inspect it afterwards.
Received receiveFrom(const std::string& url, const std::shared_ptr<WebSocketDelegate>& delegate,
                     size_t cancelAfter = SIZE_MAX, WslayWebSocketOptions options = {}) {
    auto factory = makeWslayWebSocketFactory(std::move(options));
    auto session = factory->makeSession(delegate);
    auto task = session->webSocketTask(Url::parse(url).value());
    task->resume();
    auto result = receiveAll(task, cancelAfter);
    // The text returned here matches none of the expected errors, so a hang shows up in the test's
    // own comparison.
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return {{}, {}, "no ending within 20 s"};
    Received received = result.get();
    session->invalidateAndCancel();
    return received;
}

// `reply` gets the client's key because one case needs an answer that is correct except for its
// length; the others ignore it.
struct Refusal {
    const char* name;
    std::function<std::string(const std::string& key)> reply;
    const char* error;
};

// GoogleTest finds this function through the parameter's namespace, so it has to stay beside the
// type. Without it, a failing case would be printed as raw bytes.
void PrintTo(const Refusal& c, std::ostream* out) {
    *out << c.name;
}

class WebSocketUpgradeRefusal : public ::testing::TestWithParam<Refusal> {};

// A refusal is reported through the receive alone: the delegate hears of neither an open nor a
// close, because the WebSocket never came to exist.
TEST_P(WebSocketUpgradeRefusal, FailsTheReceiveWithTheReasonAndNeverOpens) {
    testing::RawWebSocketServer server([](const std::string& key) {
        // A frame right behind the answer, which must not be taken as a message.
        return GetParam().reply(key) + testing::serverFrame(0x2, "frame");
    });
    auto delegate = std::make_shared<Recorder>();
    Received received = receiveFrom(server.url(), delegate);
    EXPECT_EQ(received.error, GetParam().error);
    EXPECT_TRUE(received.messages.empty());
    EXPECT_EQ(delegate->opened.load(), 0);
    EXPECT_TRUE(delegate->closes.empty());
    // clientFrames() waits until the client has gone, so an empty list means that no close frame
    // was sent, and not that it was still under way.
    EXPECT_TRUE(server.clientFrames().empty()) << "the connection is dropped without a frame";
}

// Each case breaks one thing. The first is a complete HTTP answer with the wrong status. The
// second accepts a fixed key instead of the one the client sent, so the accept value belongs to
// another request. The third is valid but too long.
INSTANTIATE_TEST_SUITE_P(
    Answers, WebSocketUpgradeRefusal,
    ::testing::Values(
        Refusal{"WrongStatus",
                [](const std::string&) {
                    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                },
                "The server refused the WebSocket upgrade with HTTP status 404."},
        Refusal{
            "BadAccept",
            [](const std::string&) { return testing::acceptingAnswer("dGhlIHNhbXBsZSBub25jZQ=="); },
            "The server's answer to the WebSocket upgrade has a wrong Sec-WebSocket-Accept."},
        Refusal{"OversizedHeader",
                [](const std::string& key) {
                    // An answer's header ends with an empty line, its last two bytes. Inserting in
                    // front of them keeps the filler inside the header and the answer well formed.
                    // The filler adds 10 + 20000 + 2 = 20012 bytes, which alone exceeds the limit
                    // of 16384.
                    std::string answer = testing::acceptingAnswer(key);
                    return answer.insert(answer.size() - 2,
                                         "X-Filler: " + std::string(20000, 'a') + "\r\n");
                },
                "The server's answer to the WebSocket upgrade is longer than 16384 bytes."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketFrames, FragmentsArriveAsWholeMessagesAndPingsAreAnswered) {
    using testing::serverFrame;
    // A first fragment carries the message's opcode and the following ones opcode 0, with the
    // final bit on the last: "hel", "lo " and "world" make one text message. The ping p1 falls
    // between them, as control frames may, and must neither end nor enter the message. p2 comes
    // between two whole messages.
    testing::RawWebSocketServer server([](const std::string& key) {
        // All in one write with the answer: the first frames come in the upgrade's read.
        return testing::acceptingAnswer(key) + serverFrame(0x1, "hel", false) +
               serverFrame(0x9, "p1") + serverFrame(0x0, "lo ", false) + serverFrame(0x0, "world") +
               serverFrame(0x2, "ab", false) + serverFrame(0x0, "cd") + serverFrame(0x9, "p2") +
               serverFrame(0x2, "x");
    });
    auto delegate = std::make_shared<Recorder>();
    // The client closes: a close frame of the server's would go out before the pongs.
    Received received = receiveFrom(server.url(), delegate, 3);
    using Kind = WebSocketMessage::Kind;
    // Three messages from nine frames; this is also the count at which receiveAll cancels. The
    // pings do not show up as messages.
    ASSERT_EQ(received.messages.size(), 3u);
    EXPECT_EQ(received.messages[0].kind, Kind::text);
    EXPECT_EQ(received.messages[0].data, "hello world");
    EXPECT_EQ(received.messages[1].kind, Kind::binary);
    EXPECT_EQ(received.messages[1].data, "abcd");
    EXPECT_EQ(received.messages[2].kind, Kind::binary);
    EXPECT_EQ(received.messages[2].data, "x");
    EXPECT_EQ(delegate->opened.load(), 1);

    std::vector<testing::ClientFrame> answers = server.clientFrames();
    // Two pongs, each repeating its ping's payload and in the order of the pings, then the
    // client's close.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].opcode, 0xA);
    EXPECT_EQ(answers[0].payload, "p1");
    EXPECT_EQ(answers[1].opcode, 0xA);
    EXPECT_EQ(answers[1].payload, "p2");
    EXPECT_EQ(answers[2].opcode, 0x8);
    // A close payload starts with the code as two bytes in network order, 03 E8 for 1000. Only
    // these are compared, so a reason text after them would not matter.
    EXPECT_EQ(answers[2].payload.substr(0, 2), testing::closePayload(1000));
}

// A second stream of the same session opens while the first one streams: the thread waits for
// the connection attempt in GLib's loop, for the sockets alone in its own, and each stream
// still gets every message, in order, then its close.
TEST(WebSocketFrames, ASecondStreamOpensWhileTheFirstStreamsAndBothArriveWhole) {
    std::vector<std::string> firstChunks, secondChunks;
    for (int i = 0; i < 40; ++i) {
        firstChunks.push_back("first " + std::to_string(i));
        secondChunks.push_back("second " + std::to_string(i));
    }
    // Adds a close 5 ms after the last step. The steps must not be empty, because the time is
    // taken from the last one.
    auto closed = [](std::vector<StreamStep> steps) {
        steps.push_back({StreamStep::Kind::close, "", steps.back().atNs + 5'000'000});
        return steps;
    };
    testing::PcmStreamServer first(closed(testing::pacedStream("head 1", firstChunks, 5'000'000)));
    testing::PcmStreamServer second(
        closed(testing::pacedStream("head 2", secondChunks, 2'000'000)));
    ASSERT_TRUE(first.listening() && second.listening());
    auto delegate = std::make_shared<Recorder>();
    auto factory = makeWslayWebSocketFactory();
    auto session = factory->makeSession(delegate);
    auto firstTask = session->webSocketTask(Url::parse(first.url()).value());
    firstTask->resume();
    auto firstReceived = receiveAll(firstTask);
    // Waits up to 500 times 2 ms, one second, for the first stream to open, so that the second
    // connection attempt falls into its running time. Opening both at once would not exercise that
    // overlap.
    for (int i = 0; i < 500 && delegate->opened.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto secondTask = session->webSocketTask(Url::parse(second.url()).value());
    secondTask->resume();
    auto secondReceived = receiveAll(secondTask);
    for (auto* result : {&firstReceived, &secondReceived})
        ASSERT_EQ(result->wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::pair<Received, std::vector<std::string>*> streams[] = {
        {firstReceived.get(), &firstChunks}, {secondReceived.get(), &secondChunks}};
    for (const auto& [received, chunks] : streams) {
        // The head is a message of its own in front of the chunks, hence 41 messages for 40 chunks
        // and the index shifted by one: messages[1] is "first 0".
        ASSERT_EQ(received.messages.size(), chunks->size() + 1);
        for (size_t i = 0; i < chunks->size(); ++i)
            EXPECT_EQ(received.messages[i + 1].data, (*chunks)[i]) << i;
        EXPECT_EQ(received.error, "The WebSocket closed with code 1000.");
    }
    // Counts both streams, as they share the session's delegate.
    EXPECT_EQ(delegate->opened.load(), 2);
    session->invalidateAndCancel();
}

TEST(WebSocketFrames, ACloseFrameMidStreamEndsItThereAndIsAnswered) {
    using testing::serverFrame;
    // The frame behind the close arrives in the same write, so the client may already hold it when
    // it handles the close. It must be dropped all the same.
    testing::RawWebSocketServer server([](const std::string& key) {
        return testing::acceptingAnswer(key) + serverFrame(0x2, "one") +
               serverFrame(0x8, testing::closePayload(4000, "bye")) + serverFrame(0x2, "never");
    });
    auto delegate = std::make_shared<Recorder>();
    Received received = receiveFrom(server.url(), delegate);
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(received.messages[0].data, "one");
    EXPECT_EQ(received.error, "The WebSocket closed with code 4000.");
    // The delegate gets the code with the reason, and exactly once; the receive's error names the
    // code alone.
    EXPECT_EQ(delegate->closes, (std::vector<std::pair<int, std::string>>{{4000, "bye"}}));
    std::vector<testing::ClientFrame> answers = server.clientFrames();
    // The client's only frame is its answer to the close, repeating the server's code.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].opcode, 0x8);
    EXPECT_EQ(answers[0].payload.substr(0, 2), testing::closePayload(4000));
}

// `frames` holds raw bytes that are sent as they are, so a case can contain what serverFrame()
// would not build.
struct Violation {
    const char* name;
    std::string frames;
    int closeCode;
};

void PrintTo(const Violation& c, std::ostream* out) {
    *out << c.name;
}

class WebSocketViolation : public ::testing::TestWithParam<Violation> {};

// The valid message sent first shows that the stream was open and working until the violation, and
// that what arrived before it is still delivered. The code in the error text must be the one sent
// to the server.
TEST_P(WebSocketViolation, EndsTheStreamWithTheProtocolsCloseCode) {
    const Violation& c = GetParam();
    testing::RawWebSocketServer server([&](const std::string& key) {
        return testing::acceptingAnswer(key) + testing::serverFrame(0x2, "before") + c.frames;
    });
    Received received = receiveFrom(server.url(), std::make_shared<Recorder>());
    ASSERT_EQ(received.messages.size(), 1u);
    EXPECT_EQ(received.messages[0].data, "before");
    EXPECT_EQ(received.error, "The WebSocket server sent a frame against the protocol (closed "
                              "with " +
                                  std::to_string(c.closeCode) + ").");
    std::vector<testing::ClientFrame> answers = server.clientFrames();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].opcode, 0x8);
    EXPECT_EQ(answers[0].payload.substr(0, 2), testing::closePayload(c.closeCode));
}

// The byte C3 opens a two-byte UTF-8 character that never gets its second byte: 1007, invalid
// data. A continuation without a started message is a protocol error, 1002. In the last case, 82
// is a final binary frame and 81 sets the mask bit with length 1; four mask bytes and the payload
// x follow. Only a client may mask, so this is 1002 too.
INSTANTIATE_TEST_SUITE_P(
    Frames, WebSocketViolation,
    ::testing::Values(Violation{"TextThatIsNotUtf8", testing::serverFrame(0x1, "caf\xc3"), 1007},
                      Violation{"AContinuationWithNothingToContinue",
                                testing::serverFrame(0x0, "stray"), 1002},
                      Violation{"AMaskedFrameFromTheServer", "\x82\x81\x01\x02\x03\x04x", 1002}),
    [](const auto& info) { return std::string(info.param.name); });

// A self-signed certificate for 127.0.0.1 with its key, made by openssl for the test.
std::string makeCertificate(const fakes::TempFolder& folder) {
    // No shell runs this, but GLib splits it at spaces as a shell would, so the folder's path must
    // not contain any. -nodes leaves the key unencrypted, so that no passphrase is asked for. The
    // subjectAltName is needed because an IP address is matched against that entry.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        folder.path() + "/key.pem -out " + folder.path() + "/certificate.pem";
    // Takes openssl's standard error, which keeps its progress output out of the test's log. It is
    // freed whether or not the command ran; g_free accepts null.
    gchar* said = nullptr;
    gint status = -1;
    const bool ran = g_spawn_command_line_sync(command.c_str(), nullptr, &said, &status, nullptr);
    g_free(said);
    // `ran` is false when openssl could not be started, and `status` is not zero when it ran and
    // failed. Both give an empty path, which the test checks for.
    if (!ran || status != 0)
        return {};
    // The server reads its certificate and key from one file.
    return folder.addFile("server.pem", folder.read("certificate.pem") + folder.read("key.pem"));
}

TEST(WebSocketTls, AWssStreamIsReadWhenTheServersCertificateIsTrustedAndRefusedOtherwise) {
#ifdef __SANITIZE_ADDRESS__
    // glib-networking leaves thread-local state on GLib's worker threads, which live to the
    // end of the process; LeakSanitizer's scan at exit crashes on it.
    GTEST_SKIP() << "LeakSanitizer cannot scan glib-networking's threads at exit";
#endif
    fakes::TempFolder folder;
    const std::string certificate = makeCertificate(folder);
    ASSERT_FALSE(certificate.empty()) << "openssl made no certificate";
    testing::PcmStreamServer server({{StreamStep::Kind::binary, std::string(3000, 'x'), 0},
                                     {StreamStep::Kind::text, "after", 0},
                                     {StreamStep::Kind::close, "", 0}},
                                    {}, certificate);
    ASSERT_TRUE(server.listening());
    ASSERT_TRUE(server.url().starts_with("wss://"));

    auto trusting = std::make_shared<Recorder>();
    // A self-signed certificate is its own authority, so trusting that one file is enough. The
    // file named here holds the certificate without the key.
    Received trusted = receiveFrom(server.url(), trusting, SIZE_MAX,
                                   {.openDeadlineSeconds = webSocketOpenDeadlineSeconds,
                                    .trustedAuthorities = folder.path() + "/certificate.pem"});
    EXPECT_EQ(trusted.sizes, (std::vector<size_t>{3000, 5}));
    EXPECT_EQ(trusted.error, "The WebSocket closed with code 1000.");
    EXPECT_EQ(trusting->opened.load(), 1);

    // Checked against the system's authorities, which do not know it.
    auto doubting = std::make_shared<Recorder>();
    // The same server with default options: only the trust differs from the stream above, so the
    // refusal can be put down to the certificate.
    Received refused = receiveFrom(server.url(), doubting);
    EXPECT_TRUE(refused.messages.empty());
    // Only the beginning is compared; the rest of the text gives the cause and is left open.
    EXPECT_TRUE(
        refused.error.starts_with("The WebSocket could not connect to " + server.url() + ": "))
        << refused.error;
    // The TLS handshake comes before the upgrade request, so a refused certificate means that the
    // WebSocket never opens.
    EXPECT_EQ(doubting->opened.load(), 0);
}

} // namespace
} // namespace qm
