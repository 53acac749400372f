// Feeds the monitor a stream cut from the input: headers, PCM chunks, receive failures,
// restarts, volume changes and turns of the render clock, all on the fakes, and checks that
// the queue accounting never goes below zero or outlives the buffers it counts, and that the
// player never counts as started while its engine is stopped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "AudioRig.h"
#include "PCMAudio.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return offset_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
    std::string bytes(size_t count) {
        count = std::min(count, size_ - offset_);
        std::string out(reinterpret_cast<const char*>(data_ + offset_), count);
        offset_ += count;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

void check(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qm::fakes::AudioRig rig;
    auto audio = qm::PCMAudio::make(rig.platform);
    audio->onEvent = [](const qm::PCMAudio::Event& event) { check(!event.dump().empty()); };
    const qm::Url url = *qm::Url::parse("ws://127.0.0.1:8080/audio");
    audio->start(url);
    rig.drain();

    Input input(data, size);
    while (!input.empty()) {
        const uint8_t op = input.byte();
        auto& task = rig.webSockets.task();
        switch (op % 8) {
        case 0:
            task.deliverText(input.bytes(input.byte()));
            break;
        case 1:
        case 2: {
            const size_t length = input.byte() | (input.byte() << 8);
            task.deliverBinary(input.bytes(length));
            break;
        }
        case 3:
            rig.audio.node().render(static_cast<uint64_t>(op >> 3) * 97);
            break;
        case 4:
            rig.advance(0.25 * ((op >> 3) & 3));
            break;
        case 5:
            switch ((op >> 3) % 4) {
            case 0:
                task.failReceive("fuzz");
                break;
            case 1:
                audio->stop();
                break;
            default:
                audio->start(url);
                break;
            }
            break;
        case 6:
            audio->setVolume(static_cast<float>(input.byte()) / 255.0f);
            break;
        default:
            rig.audio.engine().startFailure =
                (op & 8) ? std::optional<std::string>("no device") : std::nullopt;
            rig.audio.refuseFormats = op & 16;
            rig.audio.refuseBuffers = op & 32;
            break;
        }
        if (op & 0x80)
            rig.drain();
        check(audio->queuedMs() >= 0);
        // The status says "playing" only while the engine plays.
        check(!audio->started() || rig.audio.engine().running);
    }
    rig.drain();
    check(rig.audio.engine().faults.empty());
    check(audio->queuedFrames() >= 0);
    rig.audio.node().render(UINT64_MAX);
    rig.drain();
    check(audio->queuedFrames() == 0 || !rig.audio.node().playing);
    audio->stop();
    rig.drain();
    check(audio->queuedFrames() == 0);
    return 0;
}
