#pragma once
// The shared palette and the one stylesheet every screen is drawn with. Screens give their
// widgets CSS classes from the stylesheet; nothing sets a colour inline.
#include <string>

namespace qm::Theme {

struct Colour {
    double red;
    double green;
    double blue;
    double alpha = 1.0;
    // "rgba(r,g,b,a)" with components scaled to 0..255 as CSS expects.
    std::string css() const;
};

const Colour& background();
const Colour& gold();
const Colour& text();
const Colour& soft();
const Colour& muted();
// A grey by white level, as the screens' darker surfaces are given.
Colour white(double level);

// The whole stylesheet, made from the palette.
std::string stylesheet();

// Makes GTK's settings for the default display while CONFIG_FOLDER, which holds the app's
// own gtk-4.0/settings.ini asking for the dark style, comes first in the config search path
// (XDG_CONFIG_DIRS, put back as it was before this returns). GTK loads its theme as it makes
// its settings: so it loads the dark variant once, where asking for it afterwards loads the
// theme a second time (about 20 ms of the start). A user's own settings.ini still wins. Main
// thread, after gtk_init and before anything asks for the settings.
void makeSettings(const std::string& configFolder);

// Loads the stylesheet for the default display and asks for GTK's dark style where the
// settings do not ask for it already. Main thread; once per process (later calls do
// nothing). Needs a display.
void install();

} // namespace qm::Theme
