/*
 * Records audio calls in order, each with the label of the queue that made it, and plays buffers
 * only when the test calls render. Engines and nodes are made with the log of their
 * RecordingAudio, which also keeps them for the test to inspect. Scheduled buffers wait in the
 * node's queue until render has used up their frames or stop throws them away; either way their
 * completions run. Switches set by the test make the session, engine, formats or buffers fail.
 */
#include "RecordingAudio.h"

#include <algorithm>
#include <sstream>

#include "ManualQueueFactory.h"

namespace qm::fakes {
namespace {

std::string number(double value) {
    std::ostringstream out;
    // Stream output drops trailing zeros, so 44100.0 is logged as "44100" and 0.5 as "0.5".
    out << value;
    return out.str();
}

} // namespace

void AudioLog::add(std::string call) {
    entries_.push_back({std::move(call), runningQueue()});
}

std::vector<std::string> AudioLog::calls() const {
    std::vector<std::string> out;
    for (const auto& entry : entries_)
        out.push_back(entry.call);
    return out;
}

std::vector<std::string> AudioLog::take() {
    std::vector<std::string> out;
    // taken_ marks how far earlier takes came, so each call returns only newer entries; calls()
    // still returns them all.
    for (; taken_ < entries_.size(); ++taken_)
        out.push_back(entries_[taken_].call);
    return out;
}

bool RecordingSession::setCategoryPlayback() {
    log_.add("session.setCategoryPlayback");
    return succeeds;
}

bool RecordingSession::setPreferredIOBufferDuration(double seconds) {
    log_.add("session.setPreferredIOBufferDuration " + number(seconds));
    return succeeds;
}

bool RecordingSession::setActive(bool active, bool notifyOthersOnDeactivation) {
    log_.add(std::string("session.setActive ") + (active ? "true" : "false") +
             (notifyOthersOnDeactivation ? " notifyOthers" : ""));
    return succeeds;
}

void RecordingNode::scheduleBuffer(std::shared_ptr<PcmBuffer> buffer,
                                   std::function<void()> completion) {
    // The length is logged before the buffer is moved into the queue.
    log_.add("node.schedule " + std::to_string(buffer->frameLength()));
    scheduled.push_back(buffer);
    queue_.push_back({std::move(buffer), std::move(completion)});
}

void RecordingNode::play() {
    log_.add("node.play");
    playing = true;
}

void RecordingNode::stop() {
    log_.add("node.stop");
    playing = false;
    playedFrames_ = 0;
    // The queue is emptied before the completions run, so a buffer that a completion schedules
    // stays queued for the next play.
    auto thrownAway = std::move(queue_);
    queue_.clear();
    for (auto& entry : thrownAway)
        if (entry.completion)
            entry.completion();
}

void RecordingNode::setVolume(float volume) {
    log_.add("node.volume " + number(volume));
    volume_ = volume;
}

uint64_t RecordingNode::render(uint64_t frames) {
    uint64_t done = 0;
    // playing is tested on every pass because a completion may stop the node partway through.
    while (playing && done < frames && !queue_.empty()) {
        Entry& entry = queue_.front();
        // With buffers of 100 and 50 frames, render(120) finishes the first, takes 20 from the
        // second and returns 120; scheduledFrames is then 30 and playedFrames_ has grown by 100,
        // as it counts finished buffers only.
        uint64_t step =
            std::min<uint64_t>(frames - done, entry.buffer->frameLength() - entry.played);
        entry.played += static_cast<uint32_t>(step);
        done += step;
        if (entry.played == entry.buffer->frameLength()) {
            // The entry leaves the queue before its completion runs, since the completion may
            // schedule more or call stop, which would otherwise complete it twice.
            Entry finished = std::move(entry);
            queue_.pop_front();
            playedOut.push_back(finished.buffer);
            playedFrames_ += finished.buffer->frameLength();
            if (finished.completion)
                finished.completion();
        }
    }
    return done;
}

uint64_t RecordingNode::scheduledFrames() const {
    uint64_t frames = 0;
    for (const auto& entry : queue_)
        frames += entry.buffer->frameLength() - entry.played;
    return frames;
}

void RecordingEngine::attach(std::shared_ptr<AudioPlayerNode> node) {
    log_.add("engine.attach");
    // Attaching a node again is logged but does not list it twice.
    if (!isAttached(node))
        attached_.push_back(std::move(node));
}

void RecordingEngine::detach(const std::shared_ptr<AudioPlayerNode>& node) {
    log_.add("engine.detach");
    std::erase(attached_, node);
    // The engine remembers a single connection, so detaching any node clears it.
    connected.reset();
}

bool RecordingEngine::isAttached(const std::shared_ptr<AudioPlayerNode>& node) const {
    return std::find(attached_.begin(), attached_.end(), node) != attached_.end();
}

void RecordingEngine::disconnectNodeOutput(const std::shared_ptr<AudioPlayerNode>&) {
    log_.add("engine.disconnect");
    connected.reset();
}

void RecordingEngine::connectToMainMixer(const std::shared_ptr<AudioPlayerNode>& node,
                                         const AudioFormat& format) {
    log_.add("engine.connect " + number(format.sampleRate));
    // The misuse is noted for the test to check, and the connection is recorded all the same.
    if (!isAttached(node))
        faults.push_back("connect of a detached node");
    connected = format;
}

std::optional<std::string> RecordingEngine::start() {
    log_.add("engine.start");
    // A failed start is logged too, and leaves running as it was.
    if (startFailure)
        return startFailure;
    running = true;
    return std::nullopt;
}

void RecordingEngine::stop() {
    log_.add("engine.stop");
    running = false;
}

std::shared_ptr<AudioEngine> RecordingAudio::makeEngine() {
    engines.push_back(std::make_shared<RecordingEngine>(log));
    return engines.back();
}

std::shared_ptr<AudioPlayerNode> RecordingAudio::makePlayerNode() {
    nodes.push_back(std::make_shared<RecordingNode>(log));
    return nodes.back();
}

std::optional<AudioFormat> RecordingAudio::makeFormat(double sampleRate, uint32_t channels) {
    requestedRates.push_back(sampleRate);
    // The negated comparison refuses NaN as well as zero and negative rates; the rate asked for is
    // recorded even when refused.
    if (refuseFormats || !(sampleRate > 0))
        return std::nullopt;
    return AudioFormat{sampleRate, channels};
}

std::shared_ptr<PcmBuffer> RecordingAudio::makeBuffer(const AudioFormat& format,
                                                      uint32_t frameCapacity) {
    if (refuseBuffers)
        return nullptr;
    return std::make_shared<PcmBuffer>(format, frameCapacity);
}

std::shared_ptr<PcmBuffer> RecordingAudio::makeBuffer(const AudioFormat& format, uint32_t frames,
                                                      EncodedFrames encoded) {
    if (refuseBuffers)
        return nullptr;
    return std::make_shared<PcmBuffer>(format, frames, std::move(encoded));
}

} // namespace qm::fakes
