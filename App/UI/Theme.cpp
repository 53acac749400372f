#include "Theme.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>

#include <cmath>
#include <cstdio>

namespace qm::Theme {

std::string Colour::css() const {
    auto byte = [](double v) { return static_cast<int>(std::lround(v * 255.0)); };
    char out[64];
    std::snprintf(out, sizeof out, "rgba(%d,%d,%d,%g)", byte(red), byte(green), byte(blue), alpha);
    return out;
}

// Each colour is made once, on first use, and kept for the life of the process.
const Colour& background() {
    static const Colour c{0.071, 0.078, 0.090};
    return c;
}
const Colour& gold() {
    static const Colour c{0.95, 0.71, 0.29};
    return c;
}
const Colour& text() {
    static const Colour c = white(0.92);
    return c;
}
const Colour& soft() {
    static const Colour c = white(0.80);
    return c;
}
const Colour& muted() {
    static const Colour c = white(0.60);
    return c;
}
Colour white(double level) {
    return Colour{level, level, level};
}

std::string stylesheet() {
    std::string css;
    css += "@define-color qm_background " + background().css() + ";\n";
    css += "@define-color qm_gold " + gold().css() + ";\n";
    css += "@define-color qm_text " + text().css() + ";\n";
    css += "@define-color qm_soft " + soft().css() + ";\n";
    css += "@define-color qm_muted " + muted().css() + ";\n";
    // The window and every screen's root.
    css += "window.qm-window, .qm-screen { background-color: @qm_background; color: @qm_text; }\n";
    // --- connect screen ---
    // --- web screen ---
    return css;
}

void install() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    if (auto settings = Gtk::Settings::get_default())
        settings->property_gtk_application_prefer_dark_theme() = true;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(stylesheet());
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

} // namespace qm::Theme
