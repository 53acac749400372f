#pragma once
// snapclient, a general-purpose network PCM player, as the pipeline benchmark's peer: Debian's
// snapserver reads the same PCM from a FIFO, paced in 10 ms chunks, and streams it
// uncompressed to snapclient, which plays into nothing or through a sound server's PulseAudio
// socket. Both run in a network namespace of their own with only loopback, and without the
// machine's D-Bus, so neither can announce itself anywhere.
#include <optional>
#include <string>
#include <vector>

#include "ThreadStats.h"

namespace qm::bench {

struct PeerFigures {
    ThreadCost perSecond; // snapclient's, in steady state
};

// Streams `chunks` (10 ms each, interleaved stereo of `bits` at 48 kHz) and measures
// snapclient, playing with `player` (its --player option), over `seconds` once it has played
// for `settleSeconds`. Nothing, with `why` set, when the peer cannot run here (not root, not
// installed).
std::optional<PeerFigures> measureSnapclient(const std::vector<std::string>& chunks, int bits,
                                             double settleSeconds, double seconds, std::string& why,
                                             const std::string& player = "file:filename=null");

} // namespace qm::bench
