// Builds the Linux backends and wires them into one Platform. Leaves out the web view and
// the UI, which the window program adds on top.
#include "LinuxPlatform.h"

#include "Audio/LinuxAudio.h"
#include "Camera.h"
#include "Core/GLibMainQueue.h"
#include "Core/LinuxBundle.h"
#include "Core/LinuxDevice.h"
#include "Core/LinuxFileSystem.h"
#include "Core/StderrLog.h"
#include "Core/ThreadQueueFactory.h"
#include "Http/SoupHttpClient.h"
#include "ServiceBrowser/AvahiServiceBrowser.h"
#include "Settings/KeyFileSettings.h"
#include "WebSocket/WslayWebSocket.h"

namespace qm {
namespace {

// A machine without a camera: no device, so nothing is ever opened or started.
class NoCaptureSession : public CaptureSession {
public:
    bool canAddInput(const CaptureInput&) const override { return false; }
    void addInput(std::shared_ptr<CaptureInput>) override {}
    bool canAddMetadataOutput() const override { return false; }
    void addMetadataOutput(std::function<void(std::vector<MetadataObject>)>) override {}
    void setPreview(std::function<void(std::shared_ptr<const VideoFrame>)>) override {}
    void startRunning() override {}
    void stopRunning() override {}
};

class NoCamera : public Camera {
public:
    std::shared_ptr<CaptureDevice> defaultVideoDevice() override { return nullptr; }
    std::shared_ptr<CaptureInput> makeInput(const CaptureDevice&, std::string& error) override {
        error = "no camera";
        return nullptr;
    }
    std::shared_ptr<CaptureSession> makeSession() override {
        return std::make_shared<NoCaptureSession>();
    }
};

} // namespace

struct LinuxPlatform::Services {
    explicit Services(const LinuxPlatformOptions& options)
        : settings(log, options.settingsPath), bundle(options.appFolder), http(main),
          webSockets(makeWslayWebSocketFactory()), audio(makeLinuxAudioSystem()),
          camera(options.camera ? options.camera(main) : std::make_unique<NoCamera>()) {}

    StderrLog log;
    GLibMainQueue main;
    ThreadQueueFactory queues;
    KeyFileSettings settings;
    LinuxDevice device;
    LinuxBundle bundle;
    LinuxFileSystem files;
    SoupHttpClient http;
    AvahiServiceBrowserFactory browsers;
    std::unique_ptr<WebSocketFactory> webSockets;
    std::unique_ptr<AudioSystem> audio;
    std::unique_ptr<Camera> camera;
};

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options)
    : services_(std::make_unique<Services>(options)) {
    Services& s = *services_;
    platform_.reset(new Platform{s.main, s.queues, s.settings, s.device, s.bundle, s.files, s.log,
                                 s.http, s.browsers, *s.webSockets, *s.audio, *s.camera});
}

LinuxPlatform::~LinuxPlatform() {
    // A queue outlives whoever last queued on it (a monitor's player half of stop() holds
    // the monitor itself): let what is queued run while the backends it uses still exist.
    services_->queues.finishQueued(2.0);
}

} // namespace qm
