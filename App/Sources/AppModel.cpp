// The connection model: the numbered attempts of the three modes, the probe of a server's
// manifest, addresses typed or remembered, and the start and polling of the on-device
// engine. Late answers are dropped by their attempt number; a new attempt also cancels the
// probes of the one before, so that they hold no connection a newer probe waits for.
#include "AppModel.h"

#include <utility>

#include "Bundle.h"
#include "Device.h"
#include "Discovery.h"
#include "EmbeddedEngine.h"
#include "Http.h"
#include "Log.h"
#include "Queue.h"
#include "Settings.h"
#include "Text.h"

namespace qm {
namespace {

const std::string modeKey = "qmMode";
const std::string lookingStatus = "Looking for the Quillmere computer…";
const std::string tryingPrefix = "Trying ";
const std::string addressKey = "qmAddress";
constexpr double probeTimeout = 3.0;
// A manifest is a few hundred bytes; what a server sends past this is not read.
constexpr size_t longestManifest = 64 * 1024;
// Counted from the moment the first pass has run out of addresses, not from the start of
// connect(). It gives discovery time to add servers to found_ before secondPass() reads it.
constexpr double secondPassDelay = 4.0;
// The first probe is not counted: 60 retries make up to 61 probes, and the pauses of 0.5 s between
// them add up to 30 s, on top of the time the probes themselves take.
constexpr int engineTries = 60;
constexpr double engineRetryDelay = 0.5;
// Longer text is no address: it is refused before any work is spent on it.
constexpr size_t longestAddress = 2048;

// What is remembered of an accepted server: host:port (or the host alone) where that text
// normalises back to the same base URL, as stored files and peers expect; the whole URL
// where it does not (https, a path other than "/", user info, no host). An IPv6 host keeps
// its brackets for the same reason.
std::string addressText(const Url& url) {
    // Without a host there is nothing to shorten.
    if (!url.host() || url.host()->empty())
        return url.absoluteString();
    std::string host = *url.host();
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    std::string shortForm = url.port() ? host + ":" + std::to_string(*url.port()) : host;
    if (AppModel::normalise(shortForm) == url)
        return shortForm;
    return url.absoluteString();
}

// A body cut at the bound may end inside a character: without that character's bytes.
std::string withoutCutCharacter(std::string text) {
    // Plain char may be signed, and a lead byte would then be negative and fail the comparisons
    // with 0xC0 and above.
    auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t start = text.size();
    // Steps back over at most three continuation bytes, as many as the longest character has, so
    // that start ends up just after the lead byte.
    while (start > 0 && text.size() - start < 3 && (byte(start - 1) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return text;
    unsigned char lead = byte(start - 1);
    // The lead byte tells how long the character should be. Text ending in E2 80 has two bytes of
    // a three-byte character, so both go; ending in E2 80 A6 it has all three and stays whole.
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (text.size() - (start - 1) < length)
        text.resize(start - 1);
    return text;
}

// The failure message of one probe outcome, or nothing when the server answered.
std::optional<std::string> probeFailure(const std::string& base, const HttpResult& result) {
    // A transport error comes first, because the status and the body count only once the exchange
    // itself has worked.
    if (result.error)
        return base + ": " + *result.error;
    if (result.status && *result.status == 200) {
        std::string body = result.body ? *result.body : "";
        if (result.bodyTruncated)
            body = withoutCutCharacter(std::move(body));
        // Status 200 alone proves little, since any web server may send it for an unknown path.
        // The body must be present, valid UTF-8 and name Quillmere.
        if (result.body && isValidUtf8(body) && body.find("Quillmere") != std::string::npos)
            return std::nullopt;
        return base + " answered, but it isn't Quillmere";
    }
    return base + ": HTTP " + std::to_string(result.status.value_or(0));
}

// Keeps the order of the servers and of the URLs within each, which becomes the order of probing.
std::vector<Url> urlsOf(const std::vector<Found>& found) {
    std::vector<Url> urls;
    for (const auto& server : found)
        urls.insert(urls.end(), server.urls.begin(), server.urls.end());
    return urls;
}

// Asks one address at a time: the next probe starts only in the completion of the one before, so
// the first in the list that answers wins. The probes share one list instead of copying it. An
// empty list completes at once, before the call returns. Once the probes are cancelled the chain
// just stops and completion never runs. The platform is held by reference and must outlive the
// chain.
void firstAnsweringFrom(Platform& platform, std::shared_ptr<const std::vector<Url>> urls,
                        size_t index, std::function<void(std::optional<Url>)> completion,
                        std::shared_ptr<Probes> probes) {
    if (index >= urls->size()) {
        completion(std::nullopt);
        return;
    }
    AppModel::answers(
        platform, (*urls)[index],
        [&platform, urls, index, completion = std::move(completion), probes](bool answered) {
            if (answered)
                completion((*urls)[index]);
            else
                firstAnsweringFrom(platform, urls, index + 1, completion, probes);
        },
        probes);
}

} // namespace

// Shared by all models. answers() writes it on the main queue right before it reports false, so a
// completion that reads it there gets the message of its own probe; after a whole list has failed
// it is that of the last address.
std::string AppModel::lastFailure;

// The flag is set first and stays set: it also stops answers already queued on the main queue,
// which cancelling a task can no longer hold back. The list is moved out before the loop so that
// nothing a task does while being cancelled can change it underneath.
void Probes::cancel() {
    cancelled_ = true;
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& weak : tasks)
        if (auto task = weak.lock())
            task->cancel();
}

void Probes::add(const std::shared_ptr<HttpTask>& task) {
    // Polling the engine adds up to 61 tasks to the same object; finished ones are dropped here so
    // that the list does not grow with them.
    std::erase_if(tasks_, [](const auto& weak) { return weak.expired(); });
    tasks_.push_back(task);
}

// These texts are what the settings store holds. Changing one makes a stored choice unreadable,
// and the constructor then falls back to the default of the device.
std::string rawValue(Mode mode) {
    switch (mode) {
    case Mode::direct:
        return "direct";
    case Mode::pc:
        return "pc";
    case Mode::demo:
        return "demo";
    }
    return "";
}

std::optional<Mode> modeFromRawValue(const std::string& raw) {
    // Searches with rawValue(), so the two directions cannot disagree. A new mode has to be added
    // to this list too, or it is not recognised when read back.
    for (Mode mode : {Mode::direct, Mode::pc, Mode::demo})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

std::optional<Url> Demo::page(const Bundle& bundle) {
    return bundle.urlForResource("index", "html", "demo");
}

std::shared_ptr<AppModel> AppModel::make(Platform& platform) {
    std::shared_ptr<AppModel> model(new AppModel(platform));
    // Done outside the constructor, because weak_from_this() gives nothing until a shared_ptr owns
    // the object. Browsing begins here, but no connection attempt does; that takes a call to
    // connect().
    model->start();
    return model;
}

AppModel::AppModel(Platform& platform)
    : platform_(platform), status_(lookingStatus),
      lastAddress_(platform.settings.stringForKey(addressKey).value_or("")),
      browser_(std::make_unique<Discovery>(platform.browsers)) {
    auto stored = modeFromRawValue(platform.settings.stringForKey(modeKey).value_or(""));
    mode_ = stored.value_or(platform.device.system().runsEngine() ? Mode::direct : Mode::pc);
    // Brings a remembered address into the form addressText() gives, in memory only. Text that
    // does not normalise is kept as it is, and connect() then leaves it out of the candidates.
    if (auto url = normalise(lastAddress_))
        lastAddress_ = addressText(*url);
}

AppModel::~AppModel() = default;

void AppModel::start() {
    std::weak_ptr<AppModel> weak = weak_from_this();
    // The model owns the browser, so a strong pointer in this callback would keep both alive
    // forever. It is set before the search starts, so that no early result is missed.
    browser_->onChange = [weak](const std::vector<Found>& list) {
        if (auto self = weak.lock())
            self->bonjour(list);
    };
    browser_->browser().setDelegate(browser_.get());
    browser_->browser().searchForServices("_quillmere._tcp.", "local.");
}

void AppModel::notify() {
    // A copy, so that a listener that replaces onChange does not destroy itself mid-call.
    auto listener = onChange;
    if (listener)
        listener();
}

void AppModel::setMode(Mode mode) {
    if (mode == mode_)
        return;
    mode_ = mode;
    platform_.settings.setString(modeKey, rawValue(mode));
    connect();
}

// A cancelled Probes stays cancelled, hence a fresh one for each attempt. The number is needed as
// well: blocks waiting in after() are unknown to Probes and can only notice by comparing it that
// they are late.
int64_t AppModel::newAttempt() {
    probes_->cancel();
    probes_ = std::make_shared<Probes>();
    return ++attempt_;
}

void AppModel::connect() {
    int64_t n = newAttempt();
    phase_ = Phase::finding();
    switch (mode_) {
    case Mode::direct:
        startDirect(n);
        return;
    case Mode::demo:
        if (auto page = Demo::page(platform_.bundle)) {
            phase_ = Phase::connected(*page);
        } else {
            lastError_.clear();
            status_ = "This copy of the app has no demo. Get the newest Quillmere app from the "
                      "Download page.";
            phase_ = Phase::unreachable();
        }
        notify();
        return;
    case Mode::pc:
        break;
    }
    status_ = lookingStatus;
    notify();
    std::vector<Url> candidates;
    // The remembered address is asked before the discovered ones, so it wins when both would
    // answer.
    if (auto last = normalise(lastAddress_))
        candidates.push_back(*last);
    auto discovered = urlsOf(found_);
    candidates.insert(candidates.end(), discovered.begin(), discovered.end());
    probePass(n, std::move(candidates), [n](AppModel& self) {
        // Held strongly until it has run.
        self.platform_.main.after(secondPassDelay,
                                  [strong = self.shared_from_this(), n] { strong->secondPass(n); });
    });
}

// Reads found_ afresh, so servers discovered during the first pass or the pause get their turn;
// the remembered address is not asked again. With nothing discovered the attempt ends here at once
// as unreachable.
void AppModel::secondPass(int64_t n) {
    if (attempt_ != n)
        return;
    probePass(n, urlsOf(found_), [](AppModel& self) {
        self.lastError_ = lastFailure;
        self.phase_ = Phase::unreachable();
        self.notify();
    });
}

void AppModel::probePass(int64_t n, std::vector<Url> urls,
                         std::function<void(AppModel&)> nothingAnswered) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    firstAnswering(
        platform_, std::move(urls),
        [weak, n, nothingAnswered = std::move(nothingAnswered)](std::optional<Url> url) {
            auto self = weak.lock();
            if (!self || self->attempt_ != n)
                return;
            if (url)
                self->use(*url);
            else
                nothingAnswered(*self);
        },
        probes_);
}

void AppModel::bonjour(const std::vector<Found>& list) {
    found_ = list;
    notify();
    // Only a failed search is started again. A running one sees the new list in its second pass,
    // and an existing connection is left undisturbed.
    if (mode_ == Mode::pc && phase_.kind() == Phase::Kind::unreachable && !list.empty())
        connect();
}

void AppModel::lost() {
    if (!phase_.isConnected())
        return;
    switch (mode_) {
    case Mode::direct:
        status_ = "Quillmere on this " + platform_.device.word() + " stopped answering.";
        lastError_.clear();
        break;
    case Mode::demo:
        status_ = "The demo stopped.";
        lastError_.clear();
        break;
    // Here status_ and lastError_ keep what they held before.
    case Mode::pc:
        break;
    }
    phase_ = Phase::unreachable();
    notify();
}

void AppModel::becameActive() {
    if (phase_.kind() == Phase::Kind::unreachable)
        connect();
}

std::optional<Url> AppModel::normalise(const std::string& address) {
    if (address.size() > longestAddress)
        return std::nullopt;
    std::string text = trimmingWhitespaceAndNewlines(address);
    if (text.empty())
        return std::nullopt;
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    auto parts = UrlComponents::parse(text);
    if (!parts || !parts->host || parts->host->empty())
        return std::nullopt;
    if (!parts->port && parts->scheme == "http")
        parts->port = 8080;
    if (parts->path.empty() || parts->path.back() != '/')
        parts->path += '/';
    parts->query.reset();
    parts->fragment.reset();
    auto url = parts->url();
    // The host comes back percent-decoded; one that decodes to a delimiter ("%40", "%2F")
    // would join into a URL naming another host.
    if (!url || url->host() != parts->host)
        return std::nullopt;
    return url;
}

// The completion runs at most once, on the main queue, and not at all if the probes are cancelled
// before its turn. Callers must not leave anything waiting on it in that case.
void AppModel::answers(Platform& platform, const Url& url, std::function<void(bool)> completion,
                       std::shared_ptr<Probes> probes) {
    if (probes && probes->cancelled())
        return;
    HttpRequest request{url.appendingPathComponent("manifest.webmanifest"), probeTimeout, true,
                        longestManifest};
    MainQueue& main = platform.main;
    Log& log = platform.log;
    // Runs on a thread of the HTTP backend: it reads nothing of the model.
    auto task = platform.http.get(request, [&main, &log, base = url.absoluteString(), probes,
                                            completion = std::move(completion)](HttpResult result) {
        // The body is checked on the backend's thread; only the verdict goes to the main queue,
        // where lastFailure and the model may be touched.
        auto failure = probeFailure(base, result);
        main.async([&log, failure, completion, probes] {
            // Asked again because the attempt may have been replaced while the request ran or this
            // block waited.
            if (probes && probes->cancelled())
                return;
            if (failure) {
                lastFailure = *failure;
                log.line("Quillmere: " + *failure);
            }
            completion(!failure);
        });
    });
    if (probes && task)
        probes->add(task);
}

void AppModel::firstAnswering(Platform& platform, std::vector<Url> urls,
                              std::function<void(std::optional<Url>)> completion,
                              std::shared_ptr<Probes> probes) {
    firstAnsweringFrom(platform, std::make_shared<const std::vector<Url>>(std::move(urls)), 0,
                       std::move(completion), std::move(probes));
}

bool AppModel::isProgressStatus(const std::string& status) {
    return status == lookingStatus || (status.starts_with(tryingPrefix) && status.ends_with("…"));
}

void AppModel::use(const std::string& address) {
    auto url = normalise(address);
    // Refused before newAttempt(), so a search already running goes on and the phase stays as it
    // was.
    if (!url) {
        status_ = "That doesn't look like an address. Type it like 192.168.1.20:8080.";
        notify();
        return;
    }
    int64_t n = newAttempt();
    phase_ = Phase::finding();
    std::string host = url->host() ? *url->host() : address;
    status_ = tryingPrefix + host + "…";
    notify();
    std::weak_ptr<AppModel> weak = weak_from_this();
    answers(
        platform_, *url,
        [weak, n, url = *url, host](bool answered) {
            auto self = weak.lock();
            if (!self || self->attempt_ != n)
                return;
            if (answered) {
                // Only now are the mode and the address stored; a mistyped address that nothing
                // answers at does not replace the remembered one.
                self->use(url);
                return;
            }
            self->lastError_ = lastFailure;
            self->status_ = "Nothing answered at " + host + ".";
            self->phase_ = Phase::unreachable();
            self->notify();
        },
        probes_);
}

void AppModel::use(const Url& url) {
    // Sets the mode directly rather than through setMode(), which would call connect() and begin a
    // new search although the server has just answered.
    if (mode_ != Mode::pc) {
        mode_ = Mode::pc;
        platform_.settings.setString(modeKey, rawValue(Mode::pc));
    }
    lastAddress_ = addressText(url);
    platform_.settings.setString(addressKey, lastAddress_);
    phase_ = Phase::connected(url);
    notify();
}

void AppModel::startDirect(int64_t n) {
    std::string device = platform_.device.word();
    if (!platform_.device.system().runsEngine()) {
        lastError_.clear();
        status_ = "Direct to the desk needs iOS 13 or newer. On this " + device +
                  ", use Through the Quillmere computer.";
        phase_ = Phase::unreachable();
        notify();
        return;
    }
    bool inThisBuild = EmbeddedEngine::inThisBuild(platform_);
    // loaded() is asked only when the engine is part of this build; the message below tells the
    // two cases apart.
    if (!inThisBuild || !EmbeddedEngine::loaded(platform_)) {
        lastError_.clear();
        status_ = inThisBuild
                      ? "Quillmere couldn’t start on this " + device + "."
                      : "This copy of the app can only work through the Quillmere computer.";
        phase_ = Phase::unreachable();
        notify();
        return;
    }
    status_ = "Starting Quillmere on this " + device + "…";
    notify();
    EmbeddedEngine::startIfNeeded(platform_);
    // A newer attempt may have begun during the calls above, for example from the listener.
    // Polling on would put this attempt's probes among those of the new one.
    if (attempt_ != n)
        return;
    probeEngine(n, engineTries);
}

void AppModel::probeEngine(int64_t n, int triesLeft) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    answers(
        platform_, EmbeddedEngine::url(),
        [weak, n, triesLeft](bool answered) {
            if (auto self = weak.lock())
                self->waitForEngine(n, triesLeft, answered);
        },
        probes_);
}

void AppModel::waitForEngine(int64_t n, int triesLeft, bool answered) {
    if (attempt_ != n)
        return;
    // An answer counts before the exit code is looked at.
    if (answered) {
        phase_ = Phase::connected(EmbeddedEngine::url());
        notify();
        return;
    }
    auto exitCode = EmbeddedEngine::exitCode();
    // An engine that has exited will not answer any more, so the remaining tries are given up at
    // once.
    if (triesLeft > 0 && !exitCode) {
        // Held strongly until it has run.
        auto self = shared_from_this();
        platform_.main.after(engineRetryDelay, [self, n, triesLeft] {
            // By now probes_ may belong to a newer attempt, so the number is compared before
            // another probe is sent.
            if (self->attempt_ == n)
                self->probeEngine(n, triesLeft - 1);
        });
        return;
    }
    const std::string device = platform_.device.word();
    status_ = "Quillmere couldn’t start on this " + device + ".";
    // No exit code means the tries ran out, and the last probe's message is the best explanation
    // there is. Otherwise the exit code gives the reason, with a port already in use spelled out.
    if (!exitCode)
        lastError_ = lastFailure;
    else if (*exitCode == EmbeddedEngine::portInUseStatus)
        lastError_ = "Another program is using port " + std::to_string(EmbeddedEngine::port) +
                     " on this " + device + ": the engine cannot listen on " +
                     EmbeddedEngine::url().host().value_or("") + ":" +
                     std::to_string(EmbeddedEngine::port) + ".";
    else
        lastError_ = "The engine stopped (" + std::to_string(*exitCode) + ").";
    phase_ = Phase::unreachable();
    notify();
}

} // namespace qm
