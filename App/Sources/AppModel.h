#pragma once
// The connection model: mode, phase, status texts, remembered settings, numbered
// connection attempts, server probing and the direct-mode start. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Found.h"
#include "Platform.h"
#include "Url.h"

namespace qm {

class Bundle;
class Discovery;
class HttpTask;

// The probes of one connection attempt. cancel() stops those under way, so that they take
// no connection and their completions never run, and keeps later ones from being sent.
class Probes {
public:
    void cancel();
    bool cancelled() const { return cancelled_; }
    void add(const std::shared_ptr<HttpTask>& task);

private:
    bool cancelled_ = false;
    std::vector<std::weak_ptr<HttpTask>> tasks_;
};

enum class Mode { direct, pc, demo };

std::string rawValue(Mode mode);
// Exact, case-sensitive match of "direct", "pc" or "demo".
std::optional<Mode> modeFromRawValue(const std::string& raw);

class Phase {
public:
    enum class Kind { connected, finding, unreachable };
    static Phase connected(Url url) { return Phase(Kind::connected, std::move(url)); }
    static Phase finding() { return Phase(Kind::finding, std::nullopt); }
    static Phase unreachable() { return Phase(Kind::unreachable, std::nullopt); }
    Kind kind() const { return kind_; }
    bool isConnected() const { return kind_ == Kind::connected; }
    // The shown URL while connected.
    const std::optional<Url>& url() const { return url_; }
    bool operator==(const Phase& other) const = default;

private:
    Phase(Kind kind, std::optional<Url> url) : kind_(kind), url_(std::move(url)) {}
    Kind kind_;
    std::optional<Url> url_;
};

namespace Demo {
// The demo page demo/index.html among the bundle's resources, if the bundle has it.
std::optional<Url> page(const Bundle& bundle);
} // namespace Demo

class AppModel : public std::enable_shared_from_this<AppModel> {
public:
    using Found = qm::Found;

    // init(): reads the settings, builds the Discovery and starts browsing. Does not
    // connect. `platform` must outlive the model.
    static std::shared_ptr<AppModel> make(Platform& platform);
    ~AppModel();

    std::function<void()> onChange;

    const Phase& phase() const { return phase_; }
    const std::string& status() const { return status_; }
    const std::vector<Found>& found() const { return found_; }
    const std::string& lastAddress() const { return lastAddress_; }
    const std::string& lastError() const { return lastError_; }
    Mode mode() const { return mode_; }

    void setMode(Mode mode);
    void connect();
    void lost();
    void becameActive();
    // An address typed, scanned or picked by the user.
    void use(const std::string& address);

    // The message of the most recent failed probe in the process ("" at start).
    static std::string lastFailure;
    // Whether `status` is what a pc-mode attempt says while it runs: "Looking for the
    // Quillmere computer…", or "Trying HOST…" for an address given by hand. Either stays in
    // `status` when the search finds nothing or the server it found is lost.
    static bool isProgressStatus(const std::string& status);

    // Base URL of what was typed, scanned or stored, or nothing (also for text past 2 KiB).
    static std::optional<Url> normalise(const std::string& address);
    // Probes base + "manifest.webmanifest" within 3.0 s; `completion` runs once, on the main
    // queue, unless `probes` is cancelled first (then never).
    static void answers(Platform& platform, const Url& url, std::function<void(bool)> completion,
                        std::shared_ptr<Probes> probes = nullptr);
    // Probes one after another; completes with the first that answered, or nothing. A
    // cancelled `probes` ends the walk without a completion.
    static void firstAnswering(Platform& platform, std::vector<Url> urls,
                               std::function<void(std::optional<Url>)> completion,
                               std::shared_ptr<Probes> probes = nullptr);

private:
    explicit AppModel(Platform& platform);
    void start();
    // Starts attempt N: the probes of the one before are cancelled.
    int64_t newAttempt();
    void notify();
    void bonjour(const std::vector<Found>& list);
    void use(const Url& url);
    void secondPass(int64_t attempt);
    // One pass over `urls` for attempt N: the first that answers is accepted; when none does,
    // `nothingAnswered` runs. Both are dropped once the attempt is no longer current.
    void probePass(int64_t attempt, std::vector<Url> urls,
                   std::function<void(AppModel&)> nothingAnswered);
    void startDirect(int64_t attempt);
    void waitForEngine(int64_t attempt, int triesLeft, bool answered);
    void probeEngine(int64_t attempt, int triesLeft);

    Platform& platform_;
    Phase phase_ = Phase::finding();
    std::string status_;
    std::vector<Found> found_;
    std::string lastAddress_;
    std::string lastError_;
    Mode mode_ = Mode::pc;
    std::unique_ptr<Discovery> browser_;
    int64_t attempt_ = 0;
    std::shared_ptr<Probes> probes_ = std::make_shared<Probes>();
};

} // namespace qm
