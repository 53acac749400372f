#pragma once
// Records the bench's null sink through its monitor, on the sound server whose environment
// this process has adopted, and notes when each burst of sound began at the sink: the time,
// on CLOCK_MONOTONIC, at which a sound card in the sink's place would begin to play the
// burst's first loud frame.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SoundServer.h"

namespace qm::bench {

class SinkRecorder {
public:
    // Null, with `why` set, when the server refuses the recording.
    static std::unique_ptr<SinkRecorder> start(testing::SoundServer::Kind kind, std::string& why);
    virtual ~SinkRecorder() = default;

    // The onsets so far, oldest first: a frame above about -30 dBFS after at least half a
    // second of quiet.
    std::vector<int64_t> onsets() const;

protected:
    // From the recording's thread: `frames` interleaved stereo frames, the first of which
    // plays at `firstNs`.
    void scan(const float* samples, size_t frames, int64_t firstNs, double rate);

private:
    mutable std::mutex mutex_;
    std::vector<int64_t> onsets_;
    int64_t quietFrames_ = INT64_MAX / 2;
};

} // namespace qm::bench
