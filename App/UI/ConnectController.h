#pragma once
// The connect screen, shown whenever the app is not connected. Main thread only.
#include <gtkmm/box.h>

#include <memory>

#include "AppModel.h"
#include "Platform.h"

namespace qm {

class ConnectController : public std::enable_shared_from_this<ConnectController> {
public:
    ConnectController(Platform& platform, std::shared_ptr<AppModel> model);

    // The screen's root widget, built on first use ("view loaded").
    Gtk::Widget& widget();
    // Refreshes the screen from the model in place; nothing before the widget is built.
    void render();

private:
    Platform& platform_;
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<Gtk::Box> root_;
};

} // namespace qm
