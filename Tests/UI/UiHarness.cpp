/*
 * Drives real GTK widgets on an X display: it turns the default main context until widgets are
 * laid out, renders them to pixels, searches their tree and sends them input. GTK has to be
 * started before any widget exists, and a widget needs a size before it can be rendered or
 * clicked. Rendering works inside the process from a widget's snapshot, while input goes out
 * through the X server and comes back as events. Each input step therefore waits for the server
 * and then turns the main context before the next one runs.
 */
#include "UiHarness.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <gtkmm/init.h>

#include <gtkmm/adjustment.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Theme.h"

namespace qm::testing {

// Owned through a shared_ptr, so copies of a Rendering share one texture and one pixel buffer, and
// the texture reference is dropped once, with the last copy.
struct RenderedTexture {
    GdkTexture* texture = nullptr;
    std::vector<uint8_t> bytes; // premultiplied BGRA rows as GDK downloads them
    size_t stride = 0;
    ~RenderedTexture() {
        if (texture)
            g_object_unref(texture);
    }
};

void startGtk() {
    static bool started = false;
    if (started)
        return;
    started = true;
    if (!gtk_init_check())
        throw std::runtime_error("no display: run this test under Tests/UI/xvfb-test.sh");
    // Registers gtkmm's wrapper types, which the dynamic_casts to Label, Button and ScrolledWindow
    // further down depend on.
    Gtk::init_gtkmm_internals();
    Theme::install();
}

// Takes at least 20 ms a round, so the default of 3 rounds costs 60 ms or more even when nothing
// is happening.
void settle(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        // A frame clock tick lets layout and drawing run.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        // Iterates without blocking, since a blocking call on an idle context could sleep well
        // past the 20 ms.
        while (std::chrono::steady_clock::now() < until)
            g_main_context_iteration(nullptr, FALSE);
    }
}

// Asks `done` before looking at the clock, so a condition that already holds returns true without
// turning the context, even with `seconds` at 0.
bool settleUntil(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        // Sleeps 1 ms only when idle, which spares the processor without slowing a queue of
        // waiting events.
        if (!g_main_context_pending(nullptr))
            g_usleep(1000);
    }
    return true;
}

std::unique_ptr<Gtk::Window> showInWindow(Gtk::Widget& child, int width, int height) {
    auto window = std::make_unique<Gtk::Window>();
    window->add_css_class("qm-window");
    window->set_default_size(width, height);
    window->set_child(child);
    window->present();
    settle();
    return window;
}

// Throws runtime_error when there is no size or nothing drawn; renderedWhenDrawn catches exactly
// that type to try again.
Rendering::Rendering(Gtk::Widget& widget) : texture_(std::make_shared<RenderedTexture>()) {
    GtkWidget* w = widget.gobj();
    width_ = gtk_widget_get_width(w);
    height_ = gtk_widget_get_height(w);
    if (width_ <= 0 || height_ <= 0)
        throw std::runtime_error("the widget has no size yet");
    GdkPaintable* paintable = gtk_widget_paintable_new(w);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width_, height_);
    // Consumes the snapshot, so it needs no unref of its own. The node is null when the widget
    // drew nothing, and the texture then stays null and leads to the throw below.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(w));
    // Pins the texture to the widget's own rectangle. Without it the node's bounds would decide
    // the size, and the buffer computed from width_ and height_ might not match.
    graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, (float)width_, (float)height_);
    if (node) {
        texture_->texture = gsk_renderer_render_texture(renderer, node, &viewport);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    if (!texture_->texture)
        throw std::runtime_error("the widget rendered nothing");
    texture_->stride = static_cast<size_t>(width_) * 4;
    texture_->bytes.resize(texture_->stride * height_);
    gdk_texture_download(texture_->texture, texture_->bytes.data(), texture_->stride);
}

Pixel Rendering::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_)
        throw std::out_of_range("pixel outside the rendering");
    // Rows are tightly packed at 4 bytes a pixel: at width 100 the stride is 400, so pixel (2, 3)
    // starts at byte 3 * 400 + 2 * 4 = 1208.
    const uint8_t* p = texture_->bytes.data() + y * texture_->stride + x * 4;
    // GDK downloads premultiplied B, G, R, A on little-endian machines.
    Pixel px{p[2], p[1], p[0], p[3]};
    // Undoes the premultiplication: a stored red of 64 at alpha 128 becomes 64 * 255 / 128 = 127,
    // rounded down. Alpha 0 is left out because it would divide by zero, and 255 because nothing
    // would change.
    if (px.alpha != 0 && px.alpha != 255) {
        auto un = [&](uint8_t c) { return static_cast<uint8_t>(c * 255 / px.alpha); };
        px = {un(px.red), un(px.green), un(px.blue), px.alpha};
    }
    return px;
}

std::string Rendering::save(const std::string& name) const {
    std::string path = screenshotFolder() + "/" + name + ".png";
    gdk_texture_save_to_png(texture_->texture, path.c_str());
    return path;
}

bool Rendering::varied() const {
    const auto& bytes = texture_->bytes;
    // Compares each pixel with the first, alpha included, and stops at the first difference. A
    // single pixel is not varied.
    for (size_t i = 4; i < bytes.size(); i += 4)
        if (!std::equal(bytes.begin() + i, bytes.begin() + i + 4, bytes.begin()))
            return true;
    return false;
}

Rendering renderedWhenDrawn(Gtk::Widget& widget, double seconds) {
    std::optional<Rendering> last;
    settleUntil(
        [&] {
            try {
                // emplace drops the previous rendering before making the new one, so `last` is
                // empty if this attempt throws.
                last.emplace(widget);
                return last->varied();
            } catch (const std::runtime_error&) {
                return false;
            }
        },
        seconds);
    // With `last` empty after the wait, one more attempt is made outside the try, and its
    // exception reaches the caller.
    return last ? *last : Rendering(widget);
}

std::string screenshotFolder() {
    std::string folder = std::string(QM_TEST_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder;
}

Bounds boundsOf(Gtk::Widget& widget, Gtk::Widget& relativeTo) {
    graphene_rect_t r;
    // Fails when the two widgets share no common ancestor; the caller then gets an all-zero box,
    // not an exception.
    if (!gtk_widget_compute_bounds(widget.gobj(), relativeTo.gobj(), &r))
        return {0, 0, 0, 0};
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

namespace {

void collectTexts(Gtk::Widget& widget, std::vector<std::string>& texts) {
    // A hidden widget cuts off its whole subtree, even children whose own visible flag is set.
    if (!widget.get_visible())
        return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget))
        texts.push_back(label->get_text());
    for (Gtk::Widget* child = widget.get_first_child(); child; child = child->get_next_sibling())
        collectTexts(*child, texts);
}

} // namespace

std::vector<std::string> textsIn(Gtk::Widget& root) {
    std::vector<std::string> texts;
    collectTexts(root, texts);
    return texts;
}

Gtk::Widget* findByText(Gtk::Widget& root, const std::string& text) {
    if (!root.get_visible())
        return nullptr;
    // Covers buttons whose title sits inside other content, such as a box with an icon and a
    // label. The climb takes the nearest button and does not stop at `root`.
    if (auto* label = dynamic_cast<Gtk::Label*>(&root);
        label && std::string(label->get_text()) == text) {
        // A button's title stands for the button.
        for (Gtk::Widget* up = label->get_parent(); up; up = up->get_parent())
            if (auto* button = dynamic_cast<Gtk::Button*>(up))
                return button;
        return label;
    }
    if (auto* button = dynamic_cast<Gtk::Button*>(&root);
        button && std::string(button->get_label()) == text)
        return button;
    for (Gtk::Widget* child = root.get_first_child(); child; child = child->get_next_sibling())
        if (Gtk::Widget* found = findByText(*child, text))
            return found;
    return nullptr;
}

namespace {

Display* xDisplay() {
    auto* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display))
        throw std::runtime_error("input needs the X11 display of xvfb-test.sh");
    return gdk_x11_display_get_xdisplay(display);
}

// The X window of the widget's surface and the widget's point in it.
Window surfacePoint(Gtk::Widget& widget, double x, double y, int& sx, int& sy) {
    GtkNative* native = gtk_widget_get_native(widget.gobj());
    if (!native)
        throw std::runtime_error("the widget is not in a window");
    graphene_point_t in{static_cast<float>(x), static_cast<float>(y)}, out;
    if (!gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(native), &in, &out))
        throw std::runtime_error("the widget has no place in its window");
    // The surface can be larger than the window widget, for instance by its shadow, so this offset
    // has to be added before X sees the point.
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(native, &dx, &dy);
    sx = static_cast<int>(out.x + dx);
    sy = static_cast<int>(out.y + dy);
    return gdk_x11_surface_get_xid(gtk_native_get_surface(native));
}

// Scrolls every scrolled window around the widget so that the point is in view, as a user
// would before clicking.
void scrollToPoint(Gtk::Widget& widget, double x, double y) {
    // Works from the innermost scrolled window outwards. Settling after each one lets the next
    // compute the point from where the widget now is.
    for (Gtk::Widget* up = widget.get_parent(); up; up = up->get_parent()) {
        auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(up);
        if (!scrolled || !scrolled->get_child())
            continue;
        graphene_point_t in{static_cast<float>(x), static_cast<float>(y)}, inView, inContent;
        if (!gtk_widget_compute_point(widget.gobj(), GTK_WIDGET(scrolled->gobj()), &in, &inView) ||
            !gtk_widget_compute_point(widget.gobj(), scrolled->get_child()->gobj(), &in,
                                      &inContent))
            continue;
        auto adjustment = scrolled->get_vadjustment();
        // Leaves a point that is already in view alone: with a height of 200, y = 199 stays and y
        // = 200 scrolls. Only the vertical position is adjusted.
        if (inView.y < 0 || inView.y >= scrolled->get_height())
            adjustment->set_value(inContent.y - scrolled->get_height() / 2.0);
        settle();
    }
}

void flushAndSettle() {
    // Waits until the server has processed the requests so far, so the events they cause are on
    // their way before the context is turned. False keeps events already queued.
    XSync(xDisplay(), False);
    settle(2);
}

} // namespace

void pointerMoveTo(Gtk::Widget& widget, double x, double y) {
    // Must come before surfacePoint, because scrolling changes where the widget lies in the
    // window.
    scrollToPoint(widget, x, y);
    int sx = 0, sy = 0;
    Window window = surfacePoint(widget, x, y, sx, sy);
    Display* display = xDisplay();
    Window child;
    int rootX = 0, rootY = 0;
    // XTest moves the pointer in root window coordinates, so the point in the window is translated
    // first.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), sx, sy, &rootX, &rootY,
                          &child);
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
    flushAndSettle();
}

// Acts wherever the pointer is now, so pointerMoveTo comes first. The button stays down until
// pointerRelease, which lets a test move in between to drag.
void pointerPress(int button) {
    XTestFakeButtonEvent(xDisplay(), button, True, CurrentTime);
    flushAndSettle();
}

void pointerRelease(int button) {
    XTestFakeButtonEvent(xDisplay(), button, False, CurrentTime);
    flushAndSettle();
}

void click(Gtk::Widget& widget) {
    clickAt(widget, widget.get_width() / 2.0, widget.get_height() / 2.0);
}

void clickAt(Gtk::Widget& widget, double x, double y, int button) {
    pointerMoveTo(widget, x, y);
    pointerPress(button);
    pointerRelease(button);
}

void pressKey(Gtk::Widget& widget, unsigned keysym) {
    int sx = 0, sy = 0;
    // Only the window is wanted here; the point is ignored, and nothing is scrolled.
    Window window = surfacePoint(widget, 0, 0, sx, sy);
    Display* display = xDisplay();
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // The focus change must have reached GTK before the key is sent. Inside the window the key
    // goes to the widget holding GTK's focus, which need not be `widget`.
    flushAndSettle();
    // Yields a physical key and no modifiers, so the keysym for 'A' types the same as the one for
    // 'a'.
    KeyCode code = XKeysymToKeycode(display, keysym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    flushAndSettle();
}

} // namespace qm::testing
