#pragma once
// One WebSocket connection of a session, on its socket thread: the connection attempt (GIO's
// GSocketClient, TLS for wss://), the upgrade, the socket I/O, and the frames that wslay parses
// out of what was read (WslayTaskFrames.cpp). Calls from other threads are posted.
#include <gio/gio.h>
#include <wslay/wslay.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WebSocket.h"
#include "WebSocket/SocketThread.h"

namespace qm::websocket {

class WslayTask final : public WebSocketTask, public std::enable_shared_from_this<WslayTask> {
public:
    WslayTask(std::shared_ptr<SocketThread> thread, Url url);
    void resume() override;
    void receive(std::function<void(WebSocketReceive)> completion) override;
    void sendText(const std::string& text,
                  std::function<void(std::optional<std::string>)> completion) override;
    void cancel(int closeCode) override;
    void setBatchedReceives(bool batched) override;

    // Socket thread. Starts the close handshake, or gives up the connection attempt.
    void close(int code);

    // Socket thread: whether the task holds no connection (any more).
    bool closed() const { return phase_ == Phase::idle || phase_ == Phase::done; }

    // Socket thread: the earliest of this task's deadlines, 0 if none.
    gint64 earliestDue() const;

    // Socket thread.
    void fireDue(gint64 nowUs);

    // Socket thread: acts on what the loop's poll saw of the socket (`polled`), once.
    void serviceSocket();

    // Socket thread. What a turn of the loop saw of the socket: set from GLib's poll by
    // notePolledByGLib(), or by the thread's own poll.
    GIOCondition polled = GIOCondition(0);
    void notePolledByGLib();
    // Socket thread, for a turn of the loop without GLib's: whether this task needs GLib's
    // (a connection attempt under way, or TLS), and the socket to poll with what to wait for
    // (false when there is none).
    bool needsGLib() const { return secure_ || phase_ == Phase::connecting; }
    bool pollable(int& fd, short& events) const;

    // Socket thread: drops the connection without a word; for the end of the thread, which
    // holds every task until then.
    void release();

private:
    enum class Phase { idle, connecting, upgrading, open, done };
    void run(std::function<void(WslayTask&)> job);
    void connect();

    // The TLS connection is about to shake hands: it checks the server against the authorities
    // asked for rather than the system's.
    static void handshaking(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                            GIOStream* connection, gpointer data);
    static void connected(GObject* client, GAsyncResult* result, gpointer data);
    void attach(GSocketConnection* connection);

    // The upgrade request, as far as the socket takes it now.
    void writeRequest();
    void upgrade(GIOCondition ready);
    void opened();
    void openDeadlinePassed();

    // The open connection: frames to send, frames to read.
    void exchange(GIOCondition ready);

    // Hands received bytes to wslay, which calls back with the frames they hold.
    void take(const uint8_t* bytes, size_t length);

    // Sends what wslay has queued (pongs, close frames, text), then ends the connection once
    // the close handshake is done, or once a close of a failure is out.
    void flush();

    // The end of the connection. `why` empty: what the close frames or their absence say.
    void finish(std::string why);
    void dropConnection();

    // Also waits for the socket to take more, or stops waiting.
    void watch(bool writing);
    static constexpr ssize_t wouldBlock = -2;

    // One read: bytes, 0 at the end, wouldBlock, or -1 when the connection failed.
    ssize_t readSome(uint8_t* into, size_t length);
    ssize_t writeSome(const void* bytes, size_t length);

    // wslay's callbacks, on the socket thread inside wslay_event_recv() and _send().
    static WslayTask& of(void* user) { return *static_cast<WslayTask*>(user); }

    // wslay reads from the bytes that take() was given, never from the socket itself.
    static ssize_t readBuffered(wslay_event_context_ptr ws, uint8_t* into, size_t length, int,
                                void* user);
    static ssize_t writeFrames(wslay_event_context_ptr ws, const uint8_t* bytes, size_t length, int,
                               void* user);
    static int makeMask(wslay_event_context_ptr, uint8_t* into, size_t length, void*);
    static void frameBegins(wslay_event_context_ptr ws,
                            const wslay_event_on_frame_recv_start_arg* frame, void* user);
    static void framePayload(wslay_event_context_ptr,
                             const wslay_event_on_frame_recv_chunk_arg* chunk, void* user);
    static void frameEnds(wslay_event_context_ptr, void* user);

    // Pings are answered by wslay itself; a close frame is noted here, and answered by wslay
    // unless it answers ours.
    static void controlFrame(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* message,
                             void* user);

    // Asks for the next wake-up once three messages of this size are there, and for one anyway
    // once the stream pauses.
    void batch(size_t messageBytes);
    void setLowWater(int bytes);
    void end(std::string error);

    // Socket thread.
    void arm(std::function<void(WebSocketReceive)> completion);
    void schedulePump();

    // Hands the queued messages, or the ending, to the waiting receives, one at a time.
    void pump();

    std::shared_ptr<SocketThread> thread_;
    Url url_;
    // Socket thread only, from here on.
    Phase phase_ = Phase::idle;
    bool secure_ = false;
    std::string key_, request_, answer_;
    GCancellable* cancellable_ = nullptr;
    GSocketConnection* connection_ = nullptr;
    GPollableInputStream* in_ = nullptr; // wss:// only: the TLS layer's streams
    GPollableOutputStream* out_ = nullptr;
    int fd_ = -1;
    gpointer tag_ = nullptr; // the socket in the loop source
    bool watchingOut_ = false;
    wslay_event_context_ptr ws_ = nullptr;
    std::vector<uint8_t> buffer_; // what one read takes
    const uint8_t* unread_ = nullptr;
    size_t unreadBytes_ = 0;
    Deadline openBy_, batchWait_, closeWait_;
    int lowWater_ = 1; // the socket's SO_RCVLOWAT
    bool batched_ = false;
    int closeCode_ = 0; // the close asked for, once asked
    int closedBy_ = 0;  // the server's close code, once it closed
    int peerCode_ = 0;  // a close of the server's to tell the delegate about
    std::string peerReason_;
    // The message being received.
    bool inControl_ = false, final_ = false, tooLarge_ = false;
    int fragments_ = 0;
    WebSocketMessage::Kind kind_ = WebSocketMessage::Kind::binary;
    std::string partial_;
    std::deque<WebSocketMessage> inbox_;
    std::function<void(WebSocketReceive)> waiting_;
    bool pumping_ = false;
    std::string brokenBy_;
    bool ended_ = false;
    std::string endError_;
};

} // namespace qm::websocket
