#pragma once
// Everything a PCMAudio needs, on fakes: the queues (main, socket thread, audio queue) on
// virtual time, a scripted WebSocket and a recording audio system. The services the monitor
// never uses are inert stand-ins.
#include <memory>

#include "FakeCamera.h"
#include "ManualQueueFactory.h"
#include "Platform.h"
#include "RecordingAudio.h"
#include "ScriptedWebSocket.h"

namespace qm::fakes {

class AudioRig {
public:
    AudioRig();
    ~AudioRig();

    // Runs every fake queue until none has a block due.
    void drain() { queues.runUntilIdle(); }
    // Moves virtual time forward on the main queue, with the other queues drained before and after.
    void advance(double seconds);

    ManualQueueFactory queues;
    LabelledQueue& main;
    LabelledQueue& socketThread;
    ScriptedWebSocket webSockets;
    RecordingAudio audio;
    FakeCamera camera{main};

private:
    struct Inert;
    std::unique_ptr<Inert> inert_;

public:
    Platform platform;
};

} // namespace qm::fakes
