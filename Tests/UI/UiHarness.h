#pragma once
// What widget tests share: GTK started once on the test's own display, the main context
// turned until the widgets have settled, rendered pixels, and screenshots for people to
// look at (saved under the build's Tests/screenshots).
#include <gtkmm/widget.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::testing {

// gtk_init, gtkmm's wrappers and the stylesheet; once per process.
void startGtk();
// A first base (or first member) for fixtures that hold widgets: GTK is started before
// they are made.
struct GtkStarted {
    GtkStarted() { startGtk(); }
};

// Runs the default main context until nothing is pending, `rounds` times over, so that
// layout and drawing have happened.
void settle(int rounds = 3);
// Runs it until `done` holds or `seconds` of real time have passed; true if it held.
bool settleUntil(const std::function<bool()>& done, double seconds = 10);

// A top-level window of the given size holding `child`, shown and settled.
std::unique_ptr<Gtk::Window> showInWindow(Gtk::Widget& child, int width, int height);

struct Pixel {
    uint8_t red, green, blue, alpha;
};

// The widget as rendered now (its own snapshot, at 1x).
class Rendering {
public:
    explicit Rendering(Gtk::Widget& widget);
    int width() const { return width_; }
    int height() const { return height_; }
    Pixel at(int x, int y) const;
    // Saves the rendering as PNG under the screenshots folder; returns the path.
    std::string save(const std::string& name) const;
    // Whether it holds more than one colour.
    bool varied() const;

private:
    int width_ = 0;
    int height_ = 0;
    std::shared_ptr<struct RenderedTexture> texture_;
};

// The widget rendered once it shows more than one colour, for a picture a person can look at:
// a web view has nothing to draw for a moment while it changes its compositing, and draws its
// page's background alone until WebKit's first frame of the page is in. Settles up to
// `seconds` for it; the last rendering it could make if it never came.
Rendering renderedWhenDrawn(Gtk::Widget& widget, double seconds = 10);

// The folder screenshots go to (made on first use).
std::string screenshotFolder();

// A widget's bounds in `relativeTo`'s coordinates.
struct Bounds {
    double x, y, width, height;
};
Bounds boundsOf(Gtk::Widget& widget, Gtk::Widget& relativeTo);

// The texts of the visible labels under `root` (buttons' titles included), in tree order.
std::vector<std::string> textsIn(Gtk::Widget& root);
// The first visible label under `root` whose text is `text` (the button it titles, if any),
// or null.
Gtk::Widget* findByText(Gtk::Widget& root, const std::string& text);

// Real input through the X server (XTest), arriving as a user's mouse and keys would. Points
// are in `widget`'s own coordinates, scrolled into view first; each call settles afterwards.
void pointerMoveTo(Gtk::Widget& widget, double x, double y);
// Button 1 is the left (primary) one, 3 the right.
void pointerPress(int button = 1);
void pointerRelease(int button = 1);
// Move to the widget's centre (or the given point), press and release.
void click(Gtk::Widget& widget);
void clickAt(Gtk::Widget& widget, double x, double y, int button = 1);
// Gives `widget`'s window the keyboard focus and types one key (an X keysym, e.g. XK_Return
// is 0xff0d) there.
void pressKey(Gtk::Widget& widget, unsigned keysym);

} // namespace qm::testing
