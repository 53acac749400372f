#include "AppDelegate.h"

#include <gdk/wayland/gdkwayland.h>
#include <gdkmm/monitor.h>
#include <gdkmm/toplevel.h>
#include <glibmm/main.h>
#include <gtkmm/eventcontrollerlegacy.h>
#include <gtkmm/shortcutcontroller.h>

#include "FocusRing.h"
#include "Settings.h"
#include "Theme.h"

namespace qm {
namespace {

constexpr const char* landscapeKey = "qmLandscape";

} // namespace

AppDelegate::AppDelegate(Platform& platform, WebController::EarlyView early)
    : root(RootController::make(platform)), platform_(platform) {
    root->startWebEarly(std::move(early));
}

AppDelegate::~AppDelegate() {
    revealContent_.disconnect();
    maximiseOnMap_.disconnect();
    willTerminate();
    // Before what its signals reach goes.
    window.reset();
}

void AppDelegate::didFinishLaunching(Gtk::Application& application, const LaunchOptions& options) {
    Theme::install();
    window = std::make_unique<Gtk::ApplicationWindow>();
    application.add_window(*window);
    window->add_css_class("qm-window");
    window->set_title("Quillmere");
    window->set_icon_name("quillmere");
    window->set_default_size(1280, 800);
    // Where nothing maximises the window (no window manager), a screen narrower than that is
    // filled all the same, as a phone's or a small tablet's would be.
    auto monitors = window->get_display()->get_monitors();
    if (auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(0))) {
        Gdk::Rectangle area;
        monitor->get_geometry(area);
        if (area.get_width() < 1280)
            window->set_default_size(area.get_width(), area.get_height());
    }

    // A window cannot ask Linux for an orientation: the flag is read once, as the app
    // reads it, and nothing is requested whatever it says.
    landscape_ = platform_.settings.boolForKey(landscapeKey);

    // Where a phone hides its status bar, the window opens maximised; F11 and --fullscreen
    // give the whole screen (a kiosk on a touch-screen desk computer).
    openMaximised(options.fullscreen);
    auto keys = Gtk::ShortcutController::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->add_shortcut(Gtk::Shortcut::create(
        Gtk::KeyvalTrigger::create(GDK_KEY_F11),
        Gtk::CallbackAction::create([this](Gtk::Widget&, const Glib::VariantBase&) {
            toggleFullscreen();
            return true;
        })));
    window->add_controller(keys);
    keepFocusRing(*window);

    watchActivation(application);
    window->signal_close_request().connect(
        [this] {
            willTerminate();
            return false;
        },
        false);

    // The mode is picked before the root screen loads, so that its first attempt is made in
    // that mode (a mode not wanted is never started, the engine above all).
    if (auto mode = options.modeToPick())
        root->model->setMode(*mode);
    window->set_child(root->widget());
    if (options.address)
        root->model->use(*options.address);
    // The window's first frame is drawn empty, and the root screen shows from the next one.
    // On a software renderer the shaders a frame needs are made as it is drawn, on the main
    // thread: about 0.1 s for the empty frame here, against 0.25 s for the page's and 0.5 s
    // for the connect screen's. Between the two frames the main thread answers WebKit's
    // processes, which wait on it to make the page, and they make it while the next frame
    // is drawn. GTK also measures a window's content as it maps it: hidden, the connect
    // screen is not laid out at all when the probe's answer has replaced it by then. Where
    // frames are cheap this costs one frame.
    root->widget().set_visible(false);
    window->present();
    revealContent_ = Glib::signal_idle().connect([this] {
        root->widget().set_visible(true);
        // Where GTK puts the first focus as a window shows.
        if (!window->get_focus())
            window->child_focus(Gtk::DirectionType::TAB_FORWARD);
        return false;
    });
}

void AppDelegate::openMaximised(bool fullscreen) {
    bool wayland = GDK_IS_WAYLAND_DISPLAY(window->get_display()->gobj());
    if (wayland)
        window->signal_realize().connect([this] { keepMaximisedSize(); });
    // An X11 window manager reads the state as the window maps, and so does every Wayland
    // compositor when the window opens full screen (which comes back maximised as F11
    // leaves it). Maximised alone, on Wayland, it is asked for from the map handler, right
    // after the surface's first commit and before its first frame: Weston's desktop shell
    // answers a request made before that commit with a maximised configure of 0x0 and ends
    // the client at its first frame.
    if (fullscreen || !wayland) {
        window->maximize();
        if (fullscreen)
            window->fullscreen();
        return;
    }
    maximiseOnMap_ = window->signal_map().connect([this] {
        maximiseOnMap_.disconnect();
        window->maximize();
    });
}

void AppDelegate::keepMaximisedSize() {
    auto toplevel = std::dynamic_pointer_cast<Gdk::Toplevel>(window->get_surface());
    if (!toplevel)
        return;
    // Runs after GTK's own handler. A compositor may call the window maximised and still
    // leave its size to it (Mutter, as a window that opened full screen leaves it): it then
    // takes the bounds the compositor gives rather than its default size. A size the
    // compositor does give wins over this one.
    toplevel->signal_compute_size().connect([toplevel = toplevel.get()](Gdk::ToplevelSize& size) {
        using State = Gdk::Toplevel::State;
        auto state = toplevel->get_state();
        if ((state & State::MAXIMIZED) != State::MAXIMIZED ||
            (state & State::FULLSCREEN) == State::FULLSCREEN)
            return;
        int width = 0, height = 0;
        size.get_bounds(width, height);
        if (width > 0 && height > 0)
            size.set_size(width, height);
    });
}

void AppDelegate::launchedAgain(const LaunchOptions& options) {
    if (!window)
        return;
    apply(options);
    if (options.fullscreen)
        window->fullscreen();
    window->present();
}

void AppDelegate::apply(const LaunchOptions& options) {
    if (auto mode = options.modeToPick())
        root->model->setMode(*mode);
    if (options.address)
        root->model->use(*options.address);
}

void AppDelegate::watchActivation(Gtk::Application& application) {
    activation_ = std::make_unique<Activation>(platform_.main, [this] { didBecomeActive(); });
    window->property_is_active().signal_changed().connect(
        [this] { activation_->windowActive(window->is_active()); });
    if (window->get_realized())
        watchSurface();
    else
        window->signal_realize().connect([this] { watchSurface(); });
    // Seen before any widget of the window handles it, and left to them.
    auto input = Gtk::EventControllerLegacy::create();
    input->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    input->signal_event().connect(
        [this](const Glib::RefPtr<const Gdk::Event>& event) {
            switch (event->get_event_type()) {
            case Gdk::Event::Type::BUTTON_PRESS:
            case Gdk::Event::Type::TOUCH_BEGIN:
                activation_->inputPressed();
                break;
            case Gdk::Event::Type::BUTTON_RELEASE:
            case Gdk::Event::Type::TOUCH_END:
            case Gdk::Event::Type::TOUCH_CANCEL:
                activation_->inputReleased();
                break;
            default:
                break;
            }
            return false;
        },
        false);
    window->add_controller(input);
    // GTK tracks the screen lock where the application registers with the session.
    application.property_screensaver_active().signal_changed().connect([this, &application] {
        activation_->sessionLocked(application.property_screensaver_active().get_value());
    });
}

void AppDelegate::watchSurface() {
    auto surface = window->get_surface();
    if (!surface)
        return;
    // The surface holds these callbacks, so they hold it by a plain pointer.
    Gdk::Surface* shownSurface = surface.get();
    auto shown = [this, shownSurface] { activation_->windowShown(shownSurface->get_mapped()); };
    surface->property_mapped().signal_changed().connect(shown);
    shown();
    if (auto* toplevel = dynamic_cast<Gdk::Toplevel*>(surface.get())) {
        auto minimised = [this, toplevel] {
            activation_->windowMinimised(
                (toplevel->get_state() & Gdk::Toplevel::State::MINIMIZED) ==
                Gdk::Toplevel::State::MINIMIZED);
        };
        toplevel->property_state().signal_changed().connect(minimised);
        minimised();
    }
}

void AppDelegate::didBecomeActive() {
    root->model->becameActive();
}

void AppDelegate::willTerminate() {
    root->close();
}

void AppDelegate::toggleFullscreen() {
    if (!window)
        return;
    if (window->is_fullscreen())
        window->unfullscreen();
    else
        window->fullscreen();
}

} // namespace qm
