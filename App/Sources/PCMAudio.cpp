#include "PCMAudio.h"

#include <limits>

#include "Device.h"
#include "PcmConversion.h"

namespace qm {
namespace {

constexpr int normalClosure = 1000;
constexpr double statusInterval = 0.5;
constexpr double ioBufferDuration = 0.005;
constexpr uint32_t channelCount = 2;
// Rates a monitor stream can sensibly have. Outside them the device and the pacer would wait
// seconds to years per period (or overflow), and queuedMs() would divide by almost nothing.
constexpr double minSampleRate = 8000;
constexpr double maxSampleRate = 384000;

} // namespace

std::shared_ptr<PCMAudio> PCMAudio::make(Platform& platform) {
    return std::shared_ptr<PCMAudio>(new PCMAudio(platform));
}

PCMAudio::PCMAudio(Platform& platform)
    : platform_(platform), engine_(platform.audio.makeEngine()),
      node_(platform.audio.makePlayerNode()),
      queue_(platform.queues.makeSerialQueue("quillmere.pcm")) {}

int64_t PCMAudio::queuedFrames() const {
    // Read off the socket thread, the two counts may be a chunk apart: a value one tick old.
    return scheduledFrames_.load() - static_cast<int64_t>(node_->playedFrames());
}

int64_t PCMAudio::queuedMs() const {
    return pcm::milliseconds(queuedFrames(), rate_.load());
}

void PCMAudio::emit(const Event& event) const {
    if (onEvent)
        onEvent(event);
}

void PCMAudio::start(const Url& url) {
    stop();
    const int64_t stream = ++generation_;
    // Queued behind the player half of stop(), so the node is attached after it was detached.
    queue_->async([self = shared_from_this()] { self->prepare(); });
    session_ = platform_.webSockets.makeSession(weak_from_this());
    socket_ = session_->webSocketTask(url);
    socket_->resume();
    receive(socket_, stream);
    platform_.main.async([self = shared_from_this()] {
        if (self->statusTimer_)
            self->statusTimer_->invalidate();
        std::weak_ptr<PCMAudio> weak = self;
        self->statusTimer_ = self->platform_.main.every(statusInterval, [weak] {
            if (auto audio = weak.lock())
                audio->tick();
        });
    });
}

void PCMAudio::stop() {
    ++generation_;
    if (socket_) {
        socket_->cancel(normalClosure);
        socket_.reset();
    }
    if (session_) {
        session_->invalidateAndCancel();
        session_.reset();
    }
    platform_.main.async([self = shared_from_this()] {
        if (self->statusTimer_) {
            self->statusTimer_->invalidate();
            self->statusTimer_.reset();
        }
    });
    // The player half runs on the audio queue, the only thread that touches engine, node and
    // format, so it cannot interleave with a play() or configure() under way there.
    queue_->async([self = shared_from_this()] { self->reset(); });
}

void PCMAudio::send(const std::string& text) {
    if (socket_)
        socket_->sendText(text, [](std::optional<std::string>) {});
}

void PCMAudio::setVolume(float volume) {
    volume_ = volume;
    node_->setVolume(volume);
}

void PCMAudio::tick() {
    emit({{"event", "status"}, {"bufferMs", queuedMs()}, {"playing", started_.load()}});
}

void PCMAudio::webSocketDidOpen(WebSocketTask&, const std::string&) {
    emit({{"event", "open"}});
}

void PCMAudio::webSocketDidClose(WebSocketTask&, int, const std::string&) {
    emit({{"event", "closed"}});
}

void PCMAudio::receive(const std::shared_ptr<WebSocketTask>& task, int64_t stream) {
    std::weak_ptr<PCMAudio> weak = weak_from_this();
    std::weak_ptr<WebSocketTask> weakTask = task;
    task->receive([weak, weakTask, stream](WebSocketReceive result) {
        if (auto self = weak.lock())
            self->received(weakTask, stream, std::move(result));
    });
}

void PCMAudio::received(const std::weak_ptr<WebSocketTask>& task, int64_t stream,
                        WebSocketReceive result) {
    if (stream != generation_.load())
        return;
    if (!result.message) {
        emit({{"event", "closed"}, {"error", "The audio stream stopped."}});
        return;
    }
    if (result.message->kind == WebSocketMessage::Kind::binary) {
        // Played here, where the bytes are, unless a header's configure (or a chunk behind
        // one) still waits on the audio queue: then it waits there too, with the width of the
        // header it followed.
        if (queueJobs_.load(std::memory_order_acquire) == 0) {
            play(std::move(result.message->data), bits_.load(), stream);
        } else {
            onAudioQueue([self = shared_from_this(), bytes = std::move(result.message->data),
                          bits = bits_.load(),
                          stream]() mutable { self->play(std::move(bytes), bits, stream); });
        }
    } else {
        header(result.message->data, stream);
    }
    if (auto socket = task.lock()) {
        // Until the player has started, the chunk that completes its lead is wanted at once.
        socket->setBatchedReceives(started_.load());
        receive(socket, stream);
    }
}

void PCMAudio::header(const std::string& text, int64_t stream) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return;
    double rate = pcm::fallbackRate;
    if (auto it = parsed.find("rate"); it != parsed.end() && it->is_number())
        rate = it->get<double>();
    int64_t bits = 16;
    if (auto it = parsed.find("bits"); it != parsed.end()) {
        if (it->is_number_integer() &&
            (!it->is_number_unsigned() ||
             it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())))
            bits = it->get<int64_t>();
    }
    bits_ = bits;
    onAudioQueue([self = shared_from_this(), rate, stream] { self->configure(rate, stream); });
    Event event = {{"event", "header"}, {"rate", rate}, {"bits", bits}};
    for (const char* key : {"src", "error"}) {
        if (auto it = parsed.find(key); it != parsed.end() && it->is_string())
            event[key] = *it;
    }
    emit(event);
}

void PCMAudio::onAudioQueue(std::function<void()> job) {
    queueJobs_.fetch_add(1, std::memory_order_relaxed);
    queue_->async([self = shared_from_this(), job = std::move(job)] {
        job();
        self->queueJobs_.fetch_sub(1, std::memory_order_release);
    });
}

void PCMAudio::prepare() {
    AudioSession& session = platform_.audio.session();
    session.setCategoryPlayback();
    session.setPreferredIOBufferDuration(ioBufferDuration);
    session.setActive(true, false);
    engine_->attach(node_);
}

void PCMAudio::throwAwayQueued() {
    playableStream_.store(0, std::memory_order_release);
    // The node forgets what it played of the buffers thrown away, so both counts start at 0.
    node_->stop();
    scheduledFrames_ = 0;
    // The node no longer plays, whether or not a new format follows.
    started_ = false;
}

void PCMAudio::configure(double rate, int64_t stream) {
    // A header of a stream that has since been stopped must not touch the graph: the node
    // may be detached by now.
    if (stream != generation_.load())
        return;
    if (format_ && format_->sampleRate == rate && engine_->isRunning()) {
        // The same player goes on, for this stream now.
        playableStream_.store(stream, std::memory_order_release);
        return;
    }
    throwAwayQueued();
    engine_->stop();
    // A rate out of range (NaN included) is refused like a format the platform refuses.
    std::optional<AudioFormat> made;
    if (rate >= minSampleRate && rate <= maxSampleRate)
        made = platform_.audio.makeFormat(rate, channelCount);
    if (!made)
        return;
    format_ = made;
    rate_ = made->sampleRate;
    engine_->disconnectNodeOutput(node_);
    engine_->connectToMainMixer(node_, *format_);
    node_->setVolume(volume_.load());
    playableStream_.store(stream, std::memory_order_release);
    if (auto failure = engine_->start())
        emit({{"event", "header"},
              {"error",
               "This " + platform_.device.word() + " could not start its audio: " + *failure}});
}

void PCMAudio::play(std::string&& bytes, int64_t bits, int64_t stream) {
    // On the socket thread, `format_` and the node are touched only after this load has seen
    // what the audio queue last did for this stream; a reset or another stream's format fails it.
    if (playableStream_.load(std::memory_order_acquire) != stream || !format_ ||
        !engine_->isRunning())
        return;
    const size_t frames = pcm::frameCount(bytes.size(), bits);
    if (frames < 1 || frames > std::numeric_limits<uint32_t>::max())
        return;
    // Measured before this chunk is added.
    if (started_.load() && queuedMs() > pcm::dropThresholdMs)
        return;
    // The chunk's own bytes become the buffer: no copy, and no conversion until they play,
    // where the node decodes them fused with its gain.
    auto buffer =
        platform_.audio.makeBuffer(*format_, static_cast<uint32_t>(frames),
                                   EncodedFrames{std::move(bytes), 2 * pcm::bytesPerSample(bits),
                                                 pcm::mixer(bits), pcm::decoder(bits)});
    if (!buffer)
        return;
    scheduledFrames_ += static_cast<int64_t>(frames);
    // The node counts the frames it plays out, so no completion has to come back.
    node_->scheduleBuffer(std::move(buffer), nullptr);
    if (!started_.load() && queuedMs() >= pcm::startThresholdMs) {
        started_ = true;
        node_->play();
    }
}

void PCMAudio::reset() {
    throwAwayQueued();
    engine_->stop();
    if (engine_->isAttached(node_))
        engine_->detach(node_);
    format_.reset();
    rate_ = 0;
    platform_.audio.session().setActive(false, true);
}

} // namespace qm
