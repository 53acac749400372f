#pragma once
// Implements Camera.h; QrDecoder.h reads the QR codes in its frames.
#include <memory>
#include <string>

#include "Camera.h"
#include "Queue.h"

namespace qm {

// The camera on GStreamer; frames reach the main queue given here.
class GstCamera : public Camera {
public:
    explicit GstCamera(MainQueue& main) : main_(main) {}

    std::shared_ptr<CaptureDevice> defaultVideoDevice() override;
    std::shared_ptr<CaptureInput> makeInput(const CaptureDevice& device,
                                            std::string& error) override;
    std::shared_ptr<CaptureSession> makeSession() override;

    // A source described as a GStreamer pipeline fragment (a file or a test picture) taken
    // as a video device: what a camera would feed, without one.
    static std::shared_ptr<CaptureDevice> sourceDevice(const std::string& description);

private:
    MainQueue& main_;
};

// For LinuxPlatformOptions::camera.
inline std::unique_ptr<Camera> makeGstCamera(MainQueue& main) {
    return std::make_unique<GstCamera>(main);
}

} // namespace qm
