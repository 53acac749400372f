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
};

} // namespace qm
