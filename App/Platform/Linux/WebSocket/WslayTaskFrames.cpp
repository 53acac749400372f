// The frames of a WebSocket task: wslay's callbacks, which read from the bytes take() was
// given and hand payload over in bulk, the messages they make, and the receives that wait for
// them.
#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "WebSocket/WslayTask.h"
#include "WebSocket/WslayWebSocket.h"

namespace qm::websocket {
namespace {

// Binary messages are read three at a time while the receiver allows it: the socket wakes its
// thread only once it holds three of the last size (SO_RCVLOWAT), which thirds the wake-ups of
// a stream of small chunks. When nothing more has come this long after a read (a little over
// three 10 ms chunks), whatever is there is read anyway. Reading later costs no latency once
// the player runs: a chunk plays when its turn comes, however long it has waited in the socket.
// Before that, the start waits for the chunk that completes the lead, so each is read at once.
constexpr int batchMessages = 3;
constexpr int batchMaxBytes = 32 * 1024;
constexpr gint64 batchWaitUs = 35'000;
constexpr int noStatus = 1005;

} // namespace

// wslay reads from the bytes that take() was given, never from the socket itself.
ssize_t WslayTask::readBuffered(wslay_event_context_ptr ws, uint8_t* into, size_t length, int,
                                void* user) {
    WslayTask& self = of(user);
    if (self.unreadBytes_ == 0) {
        wslay_event_set_error(ws, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    const size_t n = std::min(length, self.unreadBytes_);
    std::memcpy(into, self.unread_, n);
    self.unread_ += n;
    self.unreadBytes_ -= n;
    return static_cast<ssize_t>(n);
}

ssize_t WslayTask::writeFrames(wslay_event_context_ptr ws, const uint8_t* bytes, size_t length, int,
                               void* user) {
    const ssize_t sent = of(user).writeSome(bytes, length);
    if (sent >= 0)
        return sent;
    wslay_event_set_error(ws,
                          sent == wouldBlock ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
    return -1;
}

int WslayTask::makeMask(wslay_event_context_ptr, uint8_t* into, size_t length, void*) {
    return getrandom(into, length, 0) == static_cast<ssize_t>(length) ? 0 : -1;
}

void WslayTask::frameBegins(wslay_event_context_ptr ws,
                            const wslay_event_on_frame_recv_start_arg* frame, void* user) {
    WslayTask& self = of(user);
    self.inControl_ = (frame->opcode & 0x8) != 0;
    if (self.inControl_ || self.tooLarge_)
        return;
    if (frame->opcode != WSLAY_CONTINUATION_FRAME) {
        self.kind_ = frame->opcode == WSLAY_TEXT_FRAME ? WebSocketMessage::Kind::text
                                                       : WebSocketMessage::Kind::binary;
        self.fragments_ = 0;
    }
    ++self.fragments_;
    self.final_ = frame->fin != 0;
    if (self.partial_.size() + frame->payload_length > webSocketMaxMessageBytes) {
        self.tooLarge_ = true;
        self.brokenBy_ = "A message of the WebSocket was larger than " +
                         std::to_string(webSocketMaxMessageBytes) + " bytes.";
        wslay_event_shutdown_read(ws);
        wslay_event_queue_close(ws, WSLAY_CODE_MESSAGE_TOO_BIG, nullptr, 0);
        return;
    }
    // The one allocation of a message: its own bytes, handed over as they are.
    self.partial_.reserve(self.partial_.size() + frame->payload_length);
}

void WslayTask::framePayload(wslay_event_context_ptr,
                             const wslay_event_on_frame_recv_chunk_arg* chunk, void* user) {
    WslayTask& self = of(user);
    if (!self.inControl_ && !self.tooLarge_)
        self.partial_.append(reinterpret_cast<const char*>(chunk->data), chunk->data_length);
}

void WslayTask::frameEnds(wslay_event_context_ptr, void* user) {
    WslayTask& self = of(user);
    if (self.inControl_ || self.tooLarge_ || !self.final_)
        return;
    const size_t bytes = self.partial_.size();
    self.inbox_.push_back({self.kind_, std::move(self.partial_)});
    self.partial_ = std::string();
    if (self.kind_ == WebSocketMessage::Kind::binary && self.fragments_ == 1)
        self.batch(bytes);
}

// Pings are answered by wslay itself; a close frame is noted here, and answered by wslay
// unless it answers ours.
void WslayTask::controlFrame(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* message,
                             void* user) {
    WslayTask& self = of(user);
    if (message->opcode != WSLAY_CONNECTION_CLOSE)
        return;
    const int code = message->status_code;
    if (self.closeCode_ != 0) { // the answer to ours
        self.closedBy_ = code != 0 ? code : self.closeCode_;
        return;
    }
    if (code == 0 || code == noStatus)
        return;
    self.closedBy_ = code;
    self.peerCode_ = code;
    self.peerReason_ =
        message->msg_length > 2
            ? std::string(reinterpret_cast<const char*>(message->msg) + 2, message->msg_length - 2)
            : std::string();
}

// Asks for the next wake-up once three messages of this size are there, and for one anyway
// once the stream pauses.
void WslayTask::batch(size_t messageBytes) {
    if (!batched_)
        return;
    // The frame header of a server's message: 2 bytes, 4 from 126 bytes, 10 from 64 KiB.
    const size_t frame = messageBytes + (messageBytes < 126 ? 2 : messageBytes < 65536 ? 4 : 10);
    setLowWater(static_cast<int>(std::min<size_t>(batchMessages * frame, batchMaxBytes)));
    batchWait_.arm(batchWaitUs);
}

void WslayTask::end(std::string error) {
    if (!ended_) {
        ended_ = true;
        endError_ = std::move(error);
    }
    pump();
}

// Socket thread.
void WslayTask::arm(std::function<void(WebSocketReceive)> completion) {
    if (waiting_) {
        thread_->deliver([&] {
            completion({std::nullopt, "Another receive is already waiting."});
        });
        return;
    }
    waiting_ = std::move(completion);
    // Never handed out inside the call that armed it: pump() below picks it up when it is
    // the caller, and a later turn of the loop does otherwise.
    if (!pumping_ && (!inbox_.empty() || ended_))
        schedulePump();
}

void WslayTask::schedulePump() {
    thread_->post([weak = weak_from_this()] {
        if (auto task = weak.lock())
            task->pump();
    });
}

// Hands the queued messages, or the ending, to the waiting receives, one at a time.
void WslayTask::pump() {
    if (pumping_)
        return;
    pumping_ = true;
    while (waiting_ && (!inbox_.empty() || ended_)) {
        WebSocketReceive result;
        if (!inbox_.empty()) {
            result.message = std::move(inbox_.front());
            inbox_.pop_front();
        } else {
            result.error = endError_;
        }
        const bool ending = !result.message;
        auto completion = std::move(waiting_);
        waiting_ = nullptr;
        thread_->deliver([&] { completion(std::move(result)); });
        if (ending)
            break;
    }
    pumping_ = false;
    // A receive armed again after the ending gets it on a later turn, not in a busy loop.
    if (waiting_ && inbox_.empty() && ended_)
        schedulePump();
}

} // namespace qm::websocket
