#pragma once
// How the monitor's output stream names itself to the sound server, so that the desktop's
// sound settings and mixers show it as Quillmere's monitor and role policies treat it as
// audio being produced, not as a game.
namespace qm::streamIdentity {

inline constexpr const char* appName = "Quillmere";
inline constexpr const char* appId = "org.quillmere.Quillmere";
inline constexpr const char* iconName = "quillmere";
inline constexpr const char* streamName = "Monitor";
// PipeWire's node, as pw-dump and the graph show it.
inline constexpr const char* nodeName = "quillmere-monitor";
inline constexpr const char* nodeDescription = "Quillmere monitor";
// PipeWire's spelling, and PulseAudio's (also what SDL's PulseAudio driver passes on).
inline constexpr const char* role = "Production";
inline constexpr const char* pulseRole = "production";

} // namespace qm::streamIdentity
