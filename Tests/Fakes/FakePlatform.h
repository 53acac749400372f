#pragma once
// Every fake service in one place, handed to the code under test as `platform`. The main
// queue runs on virtual time; nothing touches the network, the settings file or the
// process environment.
#include <memory>

#include "CapturedLog.h"
#include "FakeBundle.h"
#include "FakeCamera.h"
#include "FakeDevice.h"
#include "FakeSettings.h"
#include "ManualQueue.h"
#include "ManualQueueFactory.h"
#include "Platform.h"
#include "RecordingAudio.h"
#include "ScriptedHttp.h"
#include "ScriptedServiceBrowser.h"
#include "ScriptedWebSocket.h"

namespace qm::fakes {

struct FakePlatform {
    FakePlatform();
    ~FakePlatform();
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // The same services with other WebSocket and audio fakes.
    Platform with(WebSocketFactory& webSockets, AudioSystem& audio);

    ManualQueue main;
    ManualQueueFactory queues;
    FakeSettings settings;
    FakeDevice device;
    FakeBundle bundle;
    FakeFileSystem files;
    CapturedLog log;
    ScriptedHttp http;
    ScriptedServiceBrowser browsers;
    // Its socket thread is queues.queue("socket").
    ScriptedWebSocket webSockets;
    std::unique_ptr<RecordingAudio> audio = std::make_unique<RecordingAudio>();
    FakeCamera camera{main};
    Platform platform;
};

} // namespace qm::fakes
