#pragma once
// A camera the test drives: with or without a device, an input that opens or fails, a
// session that takes it or not; frames and recognised objects are fed by the test and
// delivered on the main queue, as the real camera does. Sessions record their calls.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Camera.h"
#include "Queue.h"

namespace qm::fakes {

class FakeCaptureSession : public CaptureSession {
public:
    FakeCaptureSession(MainQueue& main, bool takesInput, bool takesMetadataOutput);

    bool canAddInput(const CaptureInput&) const override;
    void addInput(std::shared_ptr<CaptureInput> input) override;
    bool canAddMetadataOutput() const override { return takesMetadataOutput_; }
    void addMetadataOutput(std::function<void(std::vector<MetadataObject>)> onObjects) override;
    void setPreview(std::function<void(std::shared_ptr<const VideoFrame>)> onFrame) override;
    void startRunning() override;
    void stopRunning() override;

    // What the camera saw in one frame, delivered on the main queue while running.
    void feedObjects(std::vector<MetadataObject> objects);
    // One QR code with this text.
    void feedText(std::string text);
    void feedFrame(VideoFrame frame);

    bool running() const { return running_; }
    bool hasMetadataOutput() const;
    int startCalls() const { return startCalls_; }

private:
    MainQueue& main_;
    const bool takesInput_;
    const bool takesMetadataOutput_;
    mutable std::mutex mutex_;
    std::shared_ptr<CaptureInput> input_;
    std::function<void(std::vector<MetadataObject>)> onObjects_;
    std::function<void(std::shared_ptr<const VideoFrame>)> onFrame_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> startCalls_{0};
};

class FakeCamera : public Camera {
public:
    explicit FakeCamera(MainQueue& main) : main_(main) {}

    std::shared_ptr<CaptureDevice> defaultVideoDevice() override;
    std::shared_ptr<CaptureInput> makeInput(const CaptureDevice& device,
                                            std::string& error) override;
    std::shared_ptr<CaptureSession> makeSession() override;

    // The most recent session made, or null.
    std::shared_ptr<FakeCaptureSession> lastSession() const;

    bool hasDevice = true;
    bool inputOpens = true;
    bool sessionTakesInput = true;
    bool sessionTakesMetadataOutput = true;

private:
    MainQueue& main_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeCaptureSession>> sessions_;
};

} // namespace qm::fakes
