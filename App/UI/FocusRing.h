#pragma once
// GTK shows the focus ring once a key has moved the focus and hides it three seconds after the
// last key: a keyboard user who stops to read loses the place. The ring stays while the
// keyboard is in use, until the pointer or a touch is. Main thread only.
#include <gtkmm/window.h>

namespace qm {

void keepFocusRing(Gtk::Window& window);

} // namespace qm
