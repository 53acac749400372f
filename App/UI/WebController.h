#pragma once
// The web screen: the mixing page full screen in a WebKit view, and the page bridge.
// Main thread only.
#include <gtkmm/widget.h>

#include <functional>
#include <memory>

#include "AppModel.h"
#include "Platform.h"
#include "Url.h"

namespace qm {

class WebController : public std::enable_shared_from_this<WebController> {
public:
    WebController(Platform& platform, Url url, bool direct, std::function<void()> onLost,
                  std::function<void(Mode)> onMode);
    ~WebController();

    const Url& url() const { return url_; }
    bool direct() const { return direct_; }

    // The screen's root widget, built on first use ("view loaded"); starts the page load.
    Gtk::Widget& widget();
    // Called by the owner right before the screen is removed.
    void close();

private:
    Platform& platform_;
    const Url url_;
    const bool direct_;
    const std::function<void()> onLost_;
    const std::function<void(Mode)> onMode_;
    Gtk::Widget* web_ = nullptr;
};

} // namespace qm
