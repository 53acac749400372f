#include "ScannerController.h"

#include <gdkmm/memorytexture.h>
#include <glibmm/bytes.h>
#include <gtkmm/eventcontrollerkey.h>

namespace qm {

ScannerController::ScannerController(Platform& platform)
    : platform_(platform), session_(platform.camera.makeSession()),
      cameraQueue_(platform.queues.makeSerialQueue("quillmere.camera")) {}

ScannerController::~ScannerController() {
    session_->stopRunning();
}

Gtk::Widget& ScannerController::widget() {
    if (!built_) {
        built_ = true;
        build();
    }
    return root_;
}

void ScannerController::build() {
    // A plain group to assistive technologies, which would otherwise read out its class name.
    root_.property_accessible_role() = Gtk::Accessible::Role::GROUP;
    root_.add_css_class("qm-scanner");
    root_.set_hexpand(true);
    root_.set_vexpand(true);
    cancel.set_label("Cancel");
    cancel.add_css_class("qm-cancel");
    cancel.signal_clicked().connect([this] { close(); });
    // The button is there from the start, so that the scanner can be left while the camera
    // is still being looked for.
    addCancel(cancel);

    // Escape leaves as Cancel does.
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            if (key != GDK_KEY_Escape)
                return false;
            close();
            return true;
        },
        false);
    root_.add_controller(keys);

    // Looking up and opening the device may wait on the hardware: done on the camera's
    // queue, which reports back to the main queue. The block holds its queue, so that a
    // scanner closed meanwhile never waits for the camera on the main thread.
    std::weak_ptr<ScannerController> weak = weak_from_this();
    auto session = session_;
    Camera& camera = platform_.camera;
    MainQueue& main = platform_.main;
    cameraQueue_->async([queue = cameraQueue_, weak, session, &camera, &main] {
        auto onMain = [weak, &main](void (ScannerController::*step)()) {
            main.async([weak, step] {
                if (auto self = weak.lock())
                    ((*self).*step)();
            });
        };
        std::string error;
        auto device = camera.defaultVideoDevice();
        auto input = device ? camera.makeInput(*device, error) : nullptr;
        if (!input || !session->canAddInput(*input)) {
            onMain(&ScannerController::showFailure);
            return;
        }
        session->addInput(input);
        // Without a metadata output the picture shows, but no code is ever read.
        if (session->canAddMetadataOutput())
            session->addMetadataOutput([weak](std::vector<MetadataObject> objects) {
                if (auto self = weak.lock())
                    self->didOutput(objects);
            });
        session->setPreview([weak](std::shared_ptr<const VideoFrame> frame) {
            if (auto self = weak.lock())
                self->showFrame(frame);
        });
        onMain(&ScannerController::showScanning);
        session->startRunning();
    });
}

void ScannerController::addCancel(Gtk::Button& button) {
    button.set_halign(Gtk::Align::END);
    button.set_valign(Gtk::Align::START);
    button.set_margin_top(cancelInset);
    button.set_margin_end(cancelInset);
    button.set_size_request(-1, cancelMinHeight);
    root_.add_overlay(button);
}

void ScannerController::showScanning() {
    if (preview || failure)
        return;
    preview = Gtk::make_managed<Gtk::Picture>();
    preview->set_content_fit(Gtk::ContentFit::COVER);
    preview->set_can_shrink(true);
    preview->set_hexpand(true);
    preview->set_vexpand(true);
    root_.set_child(*preview);
}

void ScannerController::showFailure() {
    if (preview || failure)
        return;
    failure = Gtk::make_managed<Gtk::Label>(cameraUnavailableText);
    failure->add_css_class("qm-scanner-failure");
    failure->set_wrap(true);
    failure->set_justify(Gtk::Justification::CENTER);
    for (auto side : {&Gtk::Widget::set_margin_top, &Gtk::Widget::set_margin_bottom,
                      &Gtk::Widget::set_margin_start, &Gtk::Widget::set_margin_end})
        (failure->*side)(cancelInset);
    failure->set_hexpand(true);
    failure->set_vexpand(true);
    root_.set_child(*failure);
}

void ScannerController::showFrame(const std::shared_ptr<const VideoFrame>& frame) {
    if (!preview || done_ || frame->width <= 0 || frame->height <= 0 ||
        frame->pixels.size() < static_cast<size_t>(frame->stride) * frame->height)
        return;
    // The bytes stay with the frame, which the texture keeps alive.
    auto keep = new std::shared_ptr<const VideoFrame>(frame);
    auto bytes = Glib::wrap(g_bytes_new_with_free_func(
        frame->pixels.data(), frame->pixels.size(),
        [](gpointer data) { delete static_cast<std::shared_ptr<const VideoFrame>*>(data); }, keep));
    preview->set_paintable(Gdk::MemoryTexture::create(
        frame->width, frame->height, Gdk::MemoryTexture::Format::R8G8B8A8, bytes, frame->stride));
}

void ScannerController::didOutput(const std::vector<MetadataObject>& objects) {
    if (done_ || objects.empty())
        return;
    const MetadataObject& first = objects.front();
    if (!first.machineReadableCode || !first.stringValue)
        return;
    done_ = true;
    session_->stopRunning();
    finish([onCode = onCode, text = *first.stringValue] {
        if (onCode)
            onCode(text);
    });
}

void ScannerController::close() {
    session_->stopRunning();
    finish(nullptr);
}

void ScannerController::viewWillDisappear() {
    session_->stopRunning();
}

void ScannerController::finish(std::function<void()> completion) {
    if (dismiss)
        dismiss(std::move(completion));
    else if (completion)
        completion();
}

} // namespace qm
