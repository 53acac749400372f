#pragma once
// The monitor through a real sound server: `bench-pipeline --server pipewire|pulseaudio`.
#include <string>

namespace qm::bench {

// Plays a stream of silence with a 10 ms burst each second through quillmere-listen into the
// null sink of a sound server of the bench's own, evenly and with ±20 ms of jitter, and prints
// the time from sending each burst to the sink, the stream's properties as the server shows
// them, and the CPU beside snapclient's playing through the same server at the same time.
// Returns the exit status.
int soundServerBench(const std::string& server, double seconds);

} // namespace qm::bench
