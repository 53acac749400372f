// The upgrade request and the check of the server's answer, as a table of answers.
#include <gtest/gtest.h>

#include <set>

#include "WebSocket/WebSocketHandshake.h"

namespace qm {
namespace {

// The example of RFC 6455, section 1.3.
constexpr const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
// Twenty hash bytes make six full Base64 groups and one of two bytes: 28 characters, ending in a
// single "=".
constexpr const char* accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WebSocketHandshake, TheAcceptIsTheProtocolsHashOfTheKey) {
    EXPECT_EQ(webSocketAccept(key), accept);
}

// Sixteen bytes are five Base64 groups of three with one byte over, so a key has 5 * 4 + 4 = 24
// characters and ends in "==".
TEST(WebSocketHandshake, KeysAreSixteenRandomBytesInBase64) {
    std::set<std::string> keys;
    for (int i = 0; i < 64; ++i) {
        std::string k = webSocketKey();
        EXPECT_EQ(k.size(), 24u);
        EXPECT_TRUE(k.ends_with("==")) << k;
        keys.insert(k);
    }
    // The set keeps equal keys once, so 64 entries mean that no draw was repeated. With 128 random
    // bits, a repeat by chance is out of the question in practice.
    EXPECT_EQ(keys.size(), 64u);
}

TEST(WebSocketHandshake, TheRequestAsksForVersion13AtTheTarget) {
    // The whole text is compared, so the order of the headers, their spacing and the closing blank
    // line count as well. The port stays in the Host header and the query in the request line.
    EXPECT_EQ(webSocketUpgradeRequest("127.0.0.1:8080", "/monitor?bits=24", key),
              "GET /monitor?bits=24 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
}

struct Answer {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters and
    // digits.
    const char* name;
    std::string text;
    UpgradeAnswer::State state;
    // The exact message; empty both for an accepted answer and for one that is still incomplete.
    std::string error;
};

// GoogleTest finds this through the argument's namespace. Without it, a failure would print the
// raw bytes of the struct.
void PrintTo(const Answer& c, std::ostream* out) {
    *out << c.name;
}

// Ends in the blank line that closes the header. Rows that cut the last two characters lose only
// that blank line: the last header line keeps its own \r\n, which leaves either an unended header
// or one that takes further lines.
const std::string good = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                         accept + "\r\n\r\n";
const std::string answerOf = "The server's answer to the WebSocket upgrade ";
using State = UpgradeAnswer::State;

class WebSocketUpgradeAnswer : public ::testing::TestWithParam<Answer> {};

TEST_P(WebSocketUpgradeAnswer, IsTakenOnlyWhenItAcceptsWhatWasAsked) {
    const Answer& c = GetParam();
    UpgradeAnswer answer = readUpgradeAnswer(c.text, key);
    EXPECT_EQ(answer.state, c.state);
    EXPECT_EQ(answer.error, c.error);
    if (c.state == State::accepted) {
        // The count includes the four characters that end the header and nothing behind them. With
        // three frame bytes appended it is still good.size(), which is where the frames begin.
        EXPECT_EQ(answer.headerBytes, c.text.find("\r\n\r\n") + 4);
    }
}

// WrongAccept differs from `accept` in one letter, p for o, which a lenient Base64 decoder would
// turn into the same bytes; comparing the texts tells them apart. Of the two long rows, one is a
// complete and otherwise right header, and the other never ends: past 16384 bytes it has to be
// refused, not reported as incomplete while more bytes are awaited.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketUpgradeAnswer,
    ::testing::Values(
        Answer{"Accepted", good, State::accepted, ""},
        Answer{"AcceptedWithFramesBehind", good + "\x82\x01x", State::accepted, ""},
        Answer{"AcceptedInOtherCaseAndWithAConnectionList",
               std::string("HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nCONNECTION: keep-alive, "
                           "upgrade\r\nsec-websocket-accept:") +
                   accept + "\r\nServer: x\r\n\r\n",
               State::accepted, ""},
        Answer{"HeaderNotEndedYet", good.substr(0, good.size() - 2), State::incomplete, ""},
        Answer{"NothingYet", "", State::incomplete, ""},
        Answer{"WrongStatus", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", State::refused,
               "The server refused the WebSocket upgrade with HTTP status 200."},
        Answer{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", State::refused, answerOf + "is not HTTP."},
        Answer{"ALineWithoutAColon",
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade websocket\r\n\r\n", State::refused,
               answerOf + "is not HTTP."},
        Answer{"NoUpgrade",
               std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: ") +
                   accept + "\r\n\r\n",
               State::refused, answerOf + "lacks \"Upgrade: websocket\"."},
        Answer{"NoConnection",
               std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: keep-alive\r\nSec-WebSocket-Accept: ") +
                   accept + "\r\n\r\n",
               State::refused, answerOf + "lacks \"Connection: Upgrade\"."},
        Answer{"WrongAccept",
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOp=\r\n\r\n",
               State::refused, answerOf + "has a wrong Sec-WebSocket-Accept."},
        Answer{"NoAccept",
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\n\r\n",
               State::refused, answerOf + "has a wrong Sec-WebSocket-Accept."},
        Answer{"AnExtensionNotAskedFor",
               good.substr(0, good.size() - 2) +
                   "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
               State::refused,
               answerOf + "names an extension or subprotocol that was not asked for."},
        Answer{"LongerThanTheBound",
               good.substr(0, good.size() - 2) + "X-Filler: " + std::string(16384, 'a') +
                   "\r\n\r\n",
               State::refused, answerOf + "is longer than 16384 bytes."},
        Answer{"UnendedAtTheBound",
               "HTTP/1.1 101 Switching Protocols\r\n" + std::string(16384, 'a'), State::refused,
               answerOf + "is longer than 16384 bytes."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qm
