/*
 * Builds the Platform from the fakes declared before it. The main queue stands apart from the
 * factory, so running the factory's queues leaves main's blocks waiting.
 */
#include "FakePlatform.h"

namespace qm::fakes {

FakePlatform::FakePlatform()
    : webSockets(queues.queue("socket")), platform{main,     queues,     settings, device,
                                                   bundle,   files,      log,      http,
                                                   browsers, webSockets, *audio,   camera} {}

FakePlatform::~FakePlatform() = default;

Platform FakePlatform::with(WebSocketFactory& otherWebSockets, AudioSystem& otherAudio) {
    return platform.with({.webSockets = &otherWebSockets, .audio = &otherAudio});
}

} // namespace qm::fakes
