#pragma once
// The QR scanner: the camera's picture filling the view and a Cancel button; it reads one
// QR code and hands its text, unchanged, to `onCode` once it has been dismissed. Without a
// usable camera it says so. The camera is looked up, opened and started on a queue of its
// own; everything else runs on the main thread.
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/picture.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Camera.h"
#include "Platform.h"
#include "Queue.h"

namespace qm {

inline constexpr const char* cameraUnavailableText =
    "The camera isn\u2019t available. Type the address instead.";

class ScannerController : public std::enable_shared_from_this<ScannerController> {
public:
    explicit ScannerController(Platform& platform);
    ~ScannerController();

    // Receives the text of the first QR code read, at most once, after the dismissal.
    std::function<void(const std::string&)> onCode;
    // Set by the presenter: hides the scanner with its transition, then runs `completion`.
    std::function<void(std::function<void()> completion)> dismiss;

    // The root widget, built on first use ("view loaded"); the camera's set-up starts then.
    Gtk::Widget& widget();
    // The Cancel button's action.
    void close();
    // The presenter calls it when the scanner starts to go away.
    void viewWillDisappear();
    // The metadata output's objects of one frame (main queue).
    void didOutput(const std::vector<MetadataObject>& objects);

    bool done() const { return done_; }

    // The view's parts: the Cancel button always; the preview once the camera is set up;
    // the failure text when it cannot be.
    Gtk::Button cancel;
    Gtk::Picture* preview = nullptr;
    Gtk::Label* failure = nullptr;

    static constexpr int cancelInset = 24;
    static constexpr int cancelMinHeight = 44;

private:
    void build();
    void addCancel(Gtk::Button& button);
    void showScanning();
    void showFailure();
    void showFrame(const std::shared_ptr<const VideoFrame>& frame);
    void finish(std::function<void()> completion);

    Platform& platform_;
    std::shared_ptr<CaptureSession> session_;
    std::shared_ptr<SerialQueue> cameraQueue_;
    Gtk::Overlay root_;
    bool built_ = false;
    bool done_ = false;
};

} // namespace qm
