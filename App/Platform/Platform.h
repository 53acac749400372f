#pragma once
// The services a type may use, handed to its constructor. Nothing here is global.
namespace qm {

class MainQueue;
class QueueFactory;
class SettingsStore;
class Device;
class Bundle;
class FileSystem;
class Log;
class HttpClient;
class ServiceBrowserFactory;
class WebSocketFactory;
class AudioSystem;
class Camera;

struct PlatformChanges;

struct Platform {
    MainQueue& main;
    QueueFactory& queues;
    SettingsStore& settings;
    Device& device;
    Bundle& bundle;
    FileSystem& files;
    Log& log;
    HttpClient& http;
    ServiceBrowserFactory& browsers;
    WebSocketFactory& webSockets;
    AudioSystem& audio;
    Camera& camera;

    // The same services with the ones named in `changes` in their place: what a tool or a
    // test swaps in (a capture sink's audio, a captured log, a recording socket factory).
    Platform with(const PlatformChanges& changes) const;
};

struct PlatformChanges {
    MainQueue* main = nullptr;
    FileSystem* files = nullptr;
    Log* log = nullptr;
    WebSocketFactory* webSockets = nullptr;
    AudioSystem* audio = nullptr;
};

inline Platform Platform::with(const PlatformChanges& c) const {
    return Platform{c.main ? *c.main : main,
                    queues,
                    settings,
                    device,
                    bundle,
                    c.files ? *c.files : files,
                    c.log ? *c.log : log,
                    http,
                    browsers,
                    c.webSockets ? *c.webSockets : webSockets,
                    c.audio ? *c.audio : audio,
                    camera};
}

} // namespace qm
