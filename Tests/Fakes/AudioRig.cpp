/*
 * Builds a Platform from fake queues, a scripted WebSocket, recording audio and a fake camera,
 * with one do-nothing object filling the other seven services. The rig's main and socket queues
 * come from the same factory the platform hands out, so a drain also runs the queues that the code
 * under test makes there. Virtual time moves through advance, on the main queue alone.
 */
#include "AudioRig.h"

#include "Bundle.h"
#include "Device.h"
#include "Http.h"
#include "Log.h"
#include "ServiceBrowser.h"
#include "Settings.h"

namespace qm::fakes {

struct AudioRig::Inert : SettingsStore,
                         Device,
                         Bundle,
                         FileSystem,
                         Log,
                         HttpClient,
                         ServiceBrowserFactory {
    std::optional<std::string> stringForKey(const std::string&) const override { return {}; }
    bool boolForKey(const std::string&) const override { return false; }
    void setString(const std::string&, const std::string&) override {}
    std::string word() const override { return "device"; }
    System system() const override { return System::linuxSystem(); }
    std::string bundlePath() const override { return "/nonexistent"; }
    std::optional<std::string> privateFrameworksPath() const override { return {}; }
    std::optional<std::string> pathForResource(const std::string&, const std::string&,
                                               const std::string&) const override {
        return {};
    }
    std::optional<std::string> shortVersion() const override { return {}; }
    bool fileExists(const std::string&) const override { return false; }
    bool createDirectory(const std::string&) override { return false; }
    std::string documentsDirectory() const override { return "/nonexistent"; }
    std::string temporaryDirectory() const override { return "/nonexistent/"; }
    void setEnvironment(const std::string&, const std::string&) override {}
    void line(const std::string&) override {}
    std::shared_ptr<HttpTask> get(const HttpRequest&,
                                  std::function<void(HttpResult)> completion) override {
        // The completion runs inside get, so a caller handles the failure before it receives the
        // null task.
        completion({"no network here", std::nullopt, std::nullopt});
        return nullptr;
    }
    std::unique_ptr<NetServiceBrowser> makeBrowser() override { return nullptr; }
};

// The header's declaration order matters here: queues must exist before the references taken from
// it, and inert_ before the platform that is given it.
AudioRig::AudioRig()
    : main(queues.queue("main")), socketThread(queues.queue("socket")), webSockets(socketThread),
      inert_(std::make_unique<Inert>()), platform{main,    queues,     *inert_, *inert_,
                                                  *inert_, *inert_,    *inert_, *inert_,
                                                  *inert_, webSockets, audio,   camera} {}

// Blocks still queued hold the objects they serve; running them out lets those go.
AudioRig::~AudioRig() {
    drain();
}

// Other queues don't run while the main clock moves. In advance(5), a main block due at 2 that
// posts to the socket queue has that work run only once the main clock reads 5.
void AudioRig::advance(double seconds) {
    drain();
    main.advance(seconds);
    drain();
}

} // namespace qm::fakes
