// Control side of the engine, serialised by one mutex that the render thread never takes.
// A node's play side is handed to the render thread when it joins the running mixer and
// taken back after it has left it or the device has closed.
#include "MixerEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace qm {

MixerEngine::MixerEngine(std::shared_ptr<OutputDevice> device,
                         std::function<double()> ioBufferDuration)
    : device_(std::move(device)), ioBufferDuration_(std::move(ioBufferDuration)) {}

MixerEngine::~MixerEngine() {
    stop();
}

namespace {

// A power of two near `frames`, within what the devices take.
uint32_t powerOfTwoNear(double frames) {
    double wanted = std::clamp(frames, 32.0, 8192.0);
    auto below = std::bit_floor(static_cast<uint32_t>(wanted));
    return wanted - below < 2.0 * below - wanted ? below : 2 * below;
}

} // namespace

DevicePeriods MixerEngine::periods(double rate, double seconds) {
    // Closing SDL's device waits out about three periods inside SDL, where nothing can cut
    // them short: a long period would make every stop() that long.
    constexpr double longestPeriod = 0.05;
    // Each period wakes the render thread, which costs more than the mixing: once a stream
    // plays, shorter ones than about 40 ms buy nothing (its lead is 100 ms, and what plays
    // stays where the start put it) at a high price in CPU.
    constexpr double steadyPeriod = 0.04;
    // A sound server takes two of its cycles ahead of what is heard, and the socket may hold a
    // chunk 35 ms before it is read: with cycles of 40 ms, what it takes ahead outgrew the
    // lead of a chunk that came 20 ms late, and every such chunk put a gap in the timeline.
    constexpr double serverSteadyPeriod = steadyPeriod / 2;
    DevicePeriods p;
    p.preferred = powerOfTwoNear(rate * std::clamp(seconds, 0.0, longestPeriod));
    p.steady = std::max(p.preferred,
                        powerOfTwoNear(rate * std::clamp(seconds, steadyPeriod, longestPeriod)));
    p.serverSteady = std::max(
        p.preferred, powerOfTwoNear(rate * std::clamp(seconds, serverSteadyPeriod, longestPeriod)));
    return p;
}

MixerEngine::Input* MixerEngine::find(const AudioPlayerNode* node) {
    auto it = std::find_if(inputs_.begin(), inputs_.end(),
                           [&](const Input& i) { return i.node.get() == node; });
    return it == inputs_.end() ? nullptr : &*it;
}

void MixerEngine::mix(Input& input) {
    input.node->setRenderOwned(true);
    input.mixed = mixer_.add(input.node.get());
    if (!input.mixed) {
        input.node->setRenderOwned(false);
        return;
    }
    input.node->setPlayHook([device = std::weak_ptr<OutputDevice>(device_)] {
        if (auto d = device.lock())
            d->playbackBegan();
    });
}

void MixerEngine::unmix(Input& input) {
    if (!input.mixed)
        return;
    mixer_.remove(input.node.get());
    input.node->setPlayHook(nullptr);
    input.node->setRenderOwned(false);
    input.mixed = false;
}

void MixerEngine::attach(std::shared_ptr<AudioPlayerNode> node) {
    auto player = std::dynamic_pointer_cast<PlayerNode>(std::move(node));
    std::lock_guard lock(mutex_);
    if (player && !find(player.get()))
        inputs_.push_back({std::move(player), std::nullopt, false});
}

void MixerEngine::detach(const std::shared_ptr<AudioPlayerNode>& node) {
    std::lock_guard lock(mutex_);
    if (Input* input = find(node.get())) {
        unmix(*input);
        inputs_.erase(inputs_.begin() + (input - inputs_.data()));
    }
}

bool MixerEngine::isAttached(const std::shared_ptr<AudioPlayerNode>& node) const {
    std::lock_guard lock(mutex_);
    return std::any_of(inputs_.begin(), inputs_.end(),
                       [&](const Input& i) { return i.node.get() == node.get(); });
}

void MixerEngine::disconnectNodeOutput(const std::shared_ptr<AudioPlayerNode>& node) {
    std::lock_guard lock(mutex_);
    if (Input* input = find(node.get())) {
        unmix(*input);
        input->format.reset();
    }
}

void MixerEngine::connectToMainMixer(const std::shared_ptr<AudioPlayerNode>& node,
                                     const AudioFormat& format) {
    std::lock_guard lock(mutex_);
    Input* input = find(node.get());
    if (!input)
        return;
    unmix(*input);
    input->format = format;
    if (running_.load() && format.sampleRate == rate_)
        mix(*input);
}

std::optional<std::string> MixerEngine::start() {
    std::lock_guard lock(mutex_);
    if (running_.load())
        return std::nullopt;
    double rate = 0;
    for (const Input& input : inputs_) {
        if (!input.format)
            continue;
        if (rate != 0 && input.format->sampleRate != rate)
            return std::string("The connected players have different sample rates.");
        rate = input.format->sampleRate;
    }
    rate_ = rate != 0 ? rate : 48000;
    for (Input& input : inputs_) {
        if (input.format)
            mix(input);
    }
    auto error = device_->open(rate_, periods(rate_, ioBufferDuration_()), mixer_);
    if (error) {
        for (Input& input : inputs_)
            unmix(input);
        return error;
    }
    running_.store(true);
    return std::nullopt;
}

void MixerEngine::stop() {
    std::lock_guard lock(mutex_);
    if (!running_.load())
        return;
    device_->close();
    for (Input& input : inputs_)
        unmix(input);
    running_.store(false);
}

} // namespace qm
