#include "Theme.h"

#include <gtk/gtk.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>

#include <cmath>
#include <cstdio>
#include <optional>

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
    // Sizes are the points of the layout, one CSS pixel each. Borders that must not move the
    // content are drawn as inset shadows.
    const std::string grey12 = white(0.12).css(), grey15 = white(0.15).css(),
                      grey17 = white(0.17).css(), grey20 = white(0.2).css(),
                      grey25 = white(0.25).css(), grey30 = white(0.3).css();
    css += ".qm-tile { border-radius: 12px; background-color: " + grey12 +
           "; box-shadow: inset 0 0 0 1px " + grey25 + "; }\n";
    css += ".qm-tile.qm-on { background-color: " + grey20 +
           "; box-shadow: inset 0 0 0 2px @qm_gold; }\n";
    // Focus rings in solid gold, at least 3:1 against the page and what they surround.
    css += ".qm-tile:focus-visible { outline: 2px solid @qm_gold; outline-offset: 2px; }\n";
    css += ".qm-tile-lamp { border-radius: 5px; background-color: " + grey30 + "; }\n";
    css += ".qm-tile.qm-on .qm-tile-lamp { background-color: @qm_gold; }\n";
    css += ".qm-tile-title { font-size: 17px; font-weight: 600; color: @qm_text; }\n";
    css += ".qm-tile-sub { font-size: 13px; font-weight: 400; color: @qm_muted; }\n";
    css += ".qm-logo-ring { border: 5px solid @qm_gold; border-radius: 17px; }\n";
    // Labels: size, weight and colour by role.
    css += ".qm-title { font-size: 28px; font-weight: 700; color: @qm_text; }\n";
    css += ".qm-status { font-size: 20px; font-weight: 400; color: @qm_text; }\n";
    css += ".qm-status-failed { font-size: 24px; font-weight: 700; color: @qm_text; }\n";
    css += ".qm-heading { font-size: 17px; font-weight: 600; color: @qm_text; }\n";
    css += ".qm-hint { font-size: 13px; font-weight: 400; color: @qm_muted; }\n";
    css += ".qm-direct-title { font-size: 24px; font-weight: 700; color: @qm_text; }\n";
    css += ".qm-pc-title { font-size: 26px; font-weight: 700; color: @qm_text; }\n";
    css += ".qm-advice { font-size: 17px; font-weight: 400; color: @qm_soft; }\n";
    css += ".qm-summary { font-size: 17px; font-weight: 400; color: @qm_muted; }\n";
    css += ".qm-small-print { font-size: 13px; font-weight: 400; color: @qm_muted; }\n";
    css += ".qm-spinner { color: white; }\n";
    // The status line while an attempt runs holds the keyboard's place of the Retry it replaced.
    css += ".qm-status-row { border-radius: 10px; }\n";
    css += ".qm-status-row:focus-visible { outline: 2px solid alpha(@qm_gold, 0.6); "
           "outline-offset: 4px; }\n";
    // Buttons from the screen's factory: filled (gold) and plain (dark grey, gold title).
    css += "button.qm-button { border-radius: 10px; padding: 10px 16px; border: none; "
           "background-image: none; box-shadow: none; text-shadow: none; background-color: " +
           grey17 + "; color: @qm_gold; font-size: 17px; font-weight: 600; }\n";
    css += "button.qm-button.qm-filled { background-color: @qm_gold; color: black; "
           "font-size: 20px; font-weight: 700; }\n";
    css += "button.qm-button:hover { background-color: " + white(0.21).css() + "; }\n";
    css += "button.qm-button.qm-filled:hover { background-color: shade(@qm_gold, 1.06); }\n";
    css += "button.qm-button:active { opacity: 0.7; }\n";
    css += "button.qm-button:focus-visible { outline: 2px solid @qm_gold; outline-offset: 2px; }\n";
    // The typed address: the text indented by 12.
    css += "entry.qm-field { background-color: " + grey15 +
           "; background-image: none; color: @qm_text; border: none; box-shadow: none; "
           "border-radius: 10px; padding: 0 12px; font-size: 17px; caret-color: @qm_gold; }\n";
    css += "entry.qm-field:focus-within { outline: 2px solid @qm_gold; outline-offset: -2px; }\n";
    css += "entry.qm-field placeholder { color: @qm_muted; }\n";
    css += "scrolledwindow.qm-connect, scrolledwindow.qm-connect > viewport { background-color: "
           "@qm_background; }\n";
    // The scanner over the connect screen.
    css += ".qm-scanner { background-color: black; }\n";
    css += ".qm-scanner-failure { color: white; font-size: 17px; }\n";
    css += "button.qm-cancel { background-image: none; background-color: alpha(black, 0.35); "
           "border: none; box-shadow: none; text-shadow: none; color: @qm_gold; font-size: 20px; "
           "font-weight: 600; padding: 0 12px; border-radius: 10px; }\n";
    // Over a camera picture of any colour: a gold ring between two black ones.
    css += "button.qm-cancel:focus-visible { outline: 2px solid @qm_gold; outline-offset: 2px; "
           "box-shadow: 0 0 0 6px black; }\n";
    // --- web screen ---
    return css;
}

void makeSettings(const std::string& configFolder) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return;
    const char* before = g_getenv("XDG_CONFIG_DIRS");
    std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    // An unset or empty list means /etc/xdg, which must stay in it.
    std::string rest = kept && !kept->empty() ? *kept : "/etc/xdg";
    g_setenv("XDG_CONFIG_DIRS", (configFolder + ":" + rest).c_str(), TRUE);
    // GLib keeps the list it reads first for the whole process: where GTK is the first to
    // read it, the folder stays in that list (it holds nothing but GTK's file); where someone
    // read it before, GTK does not see the file and install() asks for the dark style.
    gtk_settings_get_for_display(display);
    if (kept)
        g_setenv("XDG_CONFIG_DIRS", kept->c_str(), TRUE);
    else
        g_unsetenv("XDG_CONFIG_DIRS");
}

void install() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Setting it, even to the value it has, loads the theme again.
    if (auto settings = Gtk::Settings::get_default();
        settings && !settings->property_gtk_application_prefer_dark_theme())
        settings->property_gtk_application_prefer_dark_theme() = true;
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(stylesheet());
    Gtk::StyleContext::add_provider_for_display(Gdk::Display::get_default(), provider,
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

} // namespace qm::Theme
