#pragma once
// The camera: the default video device, a capture session that runs it, the QR codes read
// from its frames and the frames themselves for a preview.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One picture from the camera: 4 bytes a pixel, red, green, blue and alpha (opaque).
struct VideoFrame {
    int width = 0;
    int height = 0;
    int stride = 0; // bytes from one row to the next
    std::vector<uint8_t> pixels;
};

// One object that the metadata output recognised in a frame.
struct MetadataObject {
    // False for an object that is not a machine-readable code.
    bool machineReadableCode = true;
    // The code's text, when it has one; exactly as encoded, blanks included.
    std::optional<std::string> stringValue;
};

// A video source; what it is stays with the backend.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
};

// A device opened for capture.
class CaptureInput {
public:
    virtual ~CaptureInput() = default;
};

// Runs one input into its outputs. Set-up may be done on any one thread at a time; the
// callbacks run on the main queue.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    virtual bool canAddInput(const CaptureInput& input) const = 0;
    virtual void addInput(std::shared_ptr<CaptureInput> input) = 0;
    virtual bool canAddMetadataOutput() const = 0;
    // Reads QR codes only; `onObjects` gets each frame's recognised objects, if any.
    virtual void addMetadataOutput(std::function<void(std::vector<MetadataObject>)> onObjects) = 0;
    // Frames for display; a frame not yet delivered is replaced by a newer one.
    virtual void setPreview(std::function<void(std::shared_ptr<const VideoFrame>)> onFrame) = 0;
    // Starts the frames flowing. May wait for the device: never on the main thread. Does
    // nothing once the session has been stopped.
    virtual void startRunning() = 0;
    // Stops the session for good: no callback runs after it returns. Main thread.
    virtual void stopRunning() = 0;
};

class Camera {
public:
    virtual ~Camera() = default;
    // The default video source, or nothing when there is none. May wait: not on the main
    // thread.
    virtual std::shared_ptr<CaptureDevice> defaultVideoDevice() = 0;
    // Opens the device, or nothing with the reason in `error` (in use, not allowed, gone).
    // May wait: not on the main thread.
    virtual std::shared_ptr<CaptureInput> makeInput(const CaptureDevice& device,
                                                    std::string& error) = 0;
    virtual std::shared_ptr<CaptureSession> makeSession() = 0;
};

} // namespace qm
