#include "ConnectController.h"

namespace qm {

ConnectController::ConnectController(Platform& platform, std::shared_ptr<AppModel> model)
    : platform_(platform), model_(std::move(model)) {}

Gtk::Widget& ConnectController::widget() {
    if (!root_) {
        root_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
        root_->add_css_class("qm-screen");
        render();
    }
    return *root_;
}

void ConnectController::render() {}

} // namespace qm
