/*
 * Passes objects and frames fed by the test to the handlers set on a session, by way of the main
 * queue. A feed is dropped unless the session is running and has a handler, and the queued block
 * looks again before it delivers. The mutex guards the input and the handlers, while the run state
 * is atomic.
 */
#include "FakeCamera.h"

namespace qm::fakes {

namespace {

class FakeVideoDevice : public CaptureDevice {};

class FakeInput : public CaptureInput {};

} // namespace

FakeCaptureSession::FakeCaptureSession(MainQueue& main, bool takesInput, bool takesMetadataOutput)
    : main_(main), takesInput_(takesInput), takesMetadataOutput_(takesMetadataOutput) {}

bool FakeCaptureSession::canAddInput(const CaptureInput&) const {
    std::lock_guard lock(mutex_);
    // A session takes one input: once one is added, this answers false.
    return takesInput_ && !input_;
}

void FakeCaptureSession::addInput(std::shared_ptr<CaptureInput> input) {
    std::lock_guard lock(mutex_);
    input_ = std::move(input);
}

void FakeCaptureSession::addMetadataOutput(
    std::function<void(std::vector<MetadataObject>)> onObjects) {
    std::lock_guard lock(mutex_);
    onObjects_ = std::move(onObjects);
}

bool FakeCaptureSession::hasMetadataOutput() const {
    std::lock_guard lock(mutex_);
    return onObjects_ != nullptr;
}

void FakeCaptureSession::setPreview(
    std::function<void(std::shared_ptr<const VideoFrame>)> onFrame) {
    std::lock_guard lock(mutex_);
    onFrame_ = std::move(onFrame);
}

void FakeCaptureSession::startRunning() {
    ++startCalls_;
    // Stopping is final: a later start is still counted but does not set the session running.
    if (!stopped_)
        running_ = true;
}

void FakeCaptureSession::stopRunning() {
    stopped_ = true;
    running_ = false;
}

void FakeCaptureSession::feedObjects(std::vector<MetadataObject> objects) {
    if (!running_)
        return;
    std::function<void(std::vector<MetadataObject>)> deliver;
    {
        std::lock_guard lock(mutex_);
        // The handler is copied under the lock and called without it, so it may call back into the
        // session.
        deliver = onObjects_;
    }
    if (!deliver)
        return;
    // What was queued before stopRunning is dropped if the stop comes before its turn. The block
    // holds a plain pointer to the session, which must outlive it; FakeCamera keeps the sessions
    // it makes.
    main_.async([this, deliver, objects = std::move(objects)] {
        if (!stopped_)
            deliver(objects);
    });
}

void FakeCaptureSession::feedText(std::string text) {
    feedObjects({MetadataObject{true, std::move(text)}});
}

void FakeCaptureSession::feedFrame(VideoFrame frame) {
    if (!running_)
        return;
    std::function<void(std::shared_ptr<const VideoFrame>)> deliver;
    {
        std::lock_guard lock(mutex_);
        deliver = onFrame_;
    }
    if (!deliver)
        return;
    auto shared = std::make_shared<const VideoFrame>(std::move(frame));
    main_.async([this, deliver, shared] {
        if (!stopped_)
            deliver(shared);
    });
}

std::shared_ptr<CaptureDevice> FakeCamera::defaultVideoDevice() {
    if (!hasDevice)
        return nullptr;
    return std::make_shared<FakeVideoDevice>();
}

std::shared_ptr<CaptureInput> FakeCamera::makeInput(const CaptureDevice&, std::string& error) {
    if (!inputOpens) {
        // The error text is written on failure only.
        error = "Permission denied";
        return nullptr;
    }
    return std::make_shared<FakeInput>();
}

std::shared_ptr<CaptureSession> FakeCamera::makeSession() {
    // The switches are read now, so changing them later affects only sessions made afterwards.
    auto session =
        std::make_shared<FakeCaptureSession>(main_, sessionTakesInput, sessionTakesMetadataOutput);
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    return session;
}

std::shared_ptr<FakeCaptureSession> FakeCamera::lastSession() const {
    std::lock_guard lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
}

} // namespace qm::fakes
