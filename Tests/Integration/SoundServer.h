#pragma once
// A desktop sound server of the test's or benchmark's own, in a runtime folder of its own with
// a null sink "bench-sink": PipeWire with WirePlumber and pipewire-pulse on a D-Bus session of
// their own, or PulseAudio. Clients reach it through environment(); nothing of the machine's
// own session is touched, and everything started is ended by its process id.
#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

class SoundServer {
public:
    enum class Kind { pipeWire, pulseAudio };
    static constexpr const char* sinkName = "bench-sink";

    // Null, with `why` set, when the server's programs are missing or it did not come up.
    // PipeWire treats every client as sandboxed on machines that carry a /.flatpak-info, so
    // its configuration allows clients by the path they were started with: its own tools,
    // this process, and `clients`.
    static std::unique_ptr<SoundServer> start(Kind kind, const std::vector<std::string>& clients,
                                              std::string& why);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    Kind kind() const { return kind_; }
    // What a client needs in its environment to find this server (and only this one).
    const std::vector<std::pair<std::string, std::string>>& environment() const {
        return environment_;
    }
    // Points this process's own environment at the server (before any thread is started).
    void adoptEnvironment() const;
    // The PulseAudio protocol's socket: PulseAudio's own, or pipewire-pulse's.
    std::string pulseServer() const;
    // The server's processes, named, for their CPU figures.
    const std::vector<std::pair<std::string, pid_t>>& processes() const { return processes_; }
    // Runs `argv` (argv[0] a full path) with the server's environment; its standard output,
    // or nothing when it failed or took longer than `seconds`.
    std::string run(const std::vector<std::string>& argv, double seconds = 5) const;
    // PipeWire: the properties of every playback stream's node, as pw-dump shows them.
    std::vector<nlohmann::json> outputStreams() const;

private:
    SoundServer(Kind kind, std::string folder);
    bool launch(const std::string& name, const std::vector<std::string>& argv);
    bool startPipeWire(const std::vector<std::string>& clients, std::string& why);
    bool startPulseAudio(std::string& why);

    Kind kind_;
    std::string folder_;
    std::vector<std::pair<std::string, std::string>> environment_;
    std::vector<std::pair<std::string, pid_t>> processes_;
};

} // namespace qm::testing
