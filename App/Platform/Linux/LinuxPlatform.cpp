// Builds the Linux backends and wires them into one Platform. Leaves out the web view and
// the UI, which the window program adds on top.
#include "LinuxPlatform.h"

#include "AvahiServiceBrowser.h"
#include "GLibMainQueue.h"
#include "GstCamera.h"
#include "KeyFileSettings.h"
#include "LinuxBundle.h"
#include "LinuxDevice.h"
#include "LinuxFileSystem.h"
#include "SdlAudio.h"
#include "SoupHttpClient.h"
#include "SoupWebSocket.h"
#include "StderrLog.h"
#include "ThreadQueueFactory.h"

namespace qm {

struct LinuxPlatform::Services {
    explicit Services(const LinuxPlatformOptions& options)
        : settings(options.settingsPath), bundle(options.appFolder),
          webSockets(makeSoupWebSocketFactory()), audio(makeSdlAudioSystem()), camera(main) {}

    GLibMainQueue main;
    ThreadQueueFactory queues;
    KeyFileSettings settings;
    LinuxDevice device;
    LinuxBundle bundle;
    LinuxFileSystem files;
    StderrLog log;
    SoupHttpClient http;
    AvahiServiceBrowserFactory browsers;
    std::unique_ptr<WebSocketFactory> webSockets;
    std::unique_ptr<AudioSystem> audio;
    GstCamera camera;
};

LinuxPlatform::LinuxPlatform(LinuxPlatformOptions options)
    : services_(std::make_unique<Services>(options)) {
    Services& s = *services_;
    platform_.reset(new Platform{s.main, s.queues, s.settings, s.device, s.bundle, s.files, s.log,
                                 s.http, s.browsers, *s.webSockets, *s.audio, s.camera});
}

LinuxPlatform::~LinuxPlatform() = default;

} // namespace qm
