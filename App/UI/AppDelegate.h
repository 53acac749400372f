#pragma once
// The application delegate: owns the root screen for the life of the process and, from
// launch on, the one window. Main thread only.
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>

#include <memory>
#include <optional>
#include <string>

#include "Activation.h"
#include "AppModel.h"
#include "Platform.h"
#include "RootController.h"

namespace qm {

// What the command line asks for, applied as the user's own choice would be.
struct LaunchOptions {
    std::optional<Mode> mode;
    std::optional<std::string> address;
    bool fullscreen = false;

    // The mode to pick: the one asked for, or pc for an address, which is a Quillmere
    // computer's.
    std::optional<Mode> modeToPick() const {
        return mode ? mode : address ? std::optional(Mode::pc) : std::nullopt;
    }
};

class AppDelegate {
public:
    // EARLY: the first web screen's view, if started already (RootController::startWebEarly).
    explicit AppDelegate(Platform& platform, WebController::EarlyView early = {});
    ~AppDelegate();

    std::unique_ptr<Gtk::ApplicationWindow> window;
    const std::shared_ptr<RootController> root;

    // Makes the window, shows the root screen in it and starts the first connection.
    void didFinishLaunching(Gtk::Application& application, const LaunchOptions& options);
    // A later start of the program: its choices are taken, and the window comes forward.
    void launchedAgain(const LaunchOptions& options);
    // The app came back to the user (see Activation).
    void didBecomeActive();
    // Closes the shown screen (the web screen's stream with it); the window closes next.
    void willTerminate();

    bool landscape() const { return landscape_; }
    void toggleFullscreen();

private:
    void apply(const LaunchOptions& options);
    // Asks for the window's first state (maximised, and full screen if asked) where the
    // window system takes it without a frame of another size first.
    void openMaximised(bool fullscreen);
    // On Wayland: the window, maximised, keeps the size of a maximised window.
    void keepMaximisedSize();
    // What tells the activation of the window coming back: its focus, its surface's state,
    // presses in it, and the session's lock.
    void watchActivation(Gtk::Application& application);
    void watchSurface();

    Platform& platform_;
    bool landscape_ = false;
    std::unique_ptr<Activation> activation_;
    sigc::connection revealContent_;
    sigc::connection maximiseOnMap_;
};

} // namespace qm
