#pragma once
// The root screen: owns the one AppModel and keeps exactly one screen on the window, the
// connect screen while the model is not connected and the web screen while it is.
// Main thread only.
#include <gtkmm/box.h>

#include <functional>
#include <memory>
#include <variant>

#include "AppModel.h"
#include "ConnectController.h"
#include "Platform.h"
#include "WebController.h"

namespace qm {

class RootController : public std::enable_shared_from_this<RootController> {
public:
    // Makes the model (which reads the settings and starts browsing); shows nothing yet.
    static std::shared_ptr<RootController> make(Platform& platform);
    ~RootController();

    const std::shared_ptr<AppModel> model;
    // Told after every switch of screens, once the new one is in place.
    std::function<void()> didShow;

    // The root view, built on first use ("view loaded"): it becomes the model's listener,
    // shows the connect screen and starts the first connection attempt.
    Gtk::Widget& widget();

    // Starts the WebKit view of the first web screen now, on a blank page, so that WebKit's
    // processes start while the probe runs, or takes VIEW, one started so already; widget()
    // does it if nobody did before.
    void startWebEarly(WebController::EarlyView view = {});

    // The screen shown now; null when it is of the other kind or none is shown yet.
    ConnectController* connectScreen() const;
    WebController* webScreen() const;

    // For the end of the program: stops listening to the model, closes the web screen if one
    // shows, and removes the screen.
    void close();

private:
    using Screen = std::variant<std::monostate, std::shared_ptr<ConnectController>,
                                std::shared_ptr<WebController>>;

    explicit RootController(Platform& platform);
    void render();
    void show(Screen child);

    Platform& platform_;
    std::unique_ptr<Gtk::Box> view_;
    Screen current_;
    // The first web screen's view, started with the first attempt; dropped when that
    // attempt finds nothing.
    WebController::EarlyView earlyView_;
    bool startedEarly_ = false;
};

} // namespace qm
