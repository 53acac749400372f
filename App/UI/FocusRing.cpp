/*
 * Tracks whether the last press was a key or a pointer or touch, and turns the window's focus ring
 * back on when it is hidden during keyboard use. Both handlers share one flag, kept alive by their
 * captures.
 */
#include "FocusRing.h"

#include <gtkmm/eventcontrollerlegacy.h>

#include <memory>

namespace qm {

void keepFocusRing(Gtk::Window& window) {
    auto keyboard = std::make_shared<bool>(false);
    // Seen before any widget of the window handles it, and left to them.
    auto input = Gtk::EventControllerLegacy::create();
    input->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    input->signal_event().connect(
        [&window, keyboard](const Glib::RefPtr<const Gdk::Event>& event) {
            switch (event->get_event_type()) {
            case Gdk::Event::Type::KEY_PRESS:
                *keyboard = true;
                break;
            case Gdk::Event::Type::BUTTON_PRESS:
            case Gdk::Event::Type::TOUCH_BEGIN:
                *keyboard = false;
                // The flag is cleared first, or the change handler below would show the ring again
                // at once.
                window.set_focus_visible(false);
                break;
            default:
                break;
            }
            return false;
        },
        false);
    window.add_controller(input);
    window.property_focus_visible().signal_changed().connect([&window, keyboard] {
        if (*keyboard && !window.get_focus_visible())
            window.set_focus_visible(true);
    });
}

} // namespace qm
