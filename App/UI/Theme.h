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

// Loads the stylesheet for the default display and asks for GTK's dark style. Main thread;
// once per process (later calls do nothing). Needs a display.
void install();

} // namespace qm::Theme
