// screen-shot [--wait] FILE.png: saves what the X display in $DISPLAY shows, the whole
// screen, as a PNG, so that an end-to-end test can keep a picture of the program it started.
// With --wait it first waits (30 s at most) until a window is shown on the screen and something
// is drawn in it: a window is mapped before the program's first frame, input sent before that
// frame can find the widgets not yet laid out, and a screen just swapped in is blank at first.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// Windows come and go while the tool walks the tree (a program starting maps and destroys
// windows of its own), so a window gone by the time it is asked about is an answer, not an
// error: Xlib's default handler would end the tool with status 1. The call that asked fails,
// and the tool looks again.
int ignoreError(Display*, XErrorEvent*) {
    return 0;
}

struct Area {
    int x, y, width, height;
};

// The largest viewable child of WINDOW, if any.
std::optional<Window> largestChild(Display* display, Window window) {
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> largest;
    long largestArea = 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable && attributes.width > 1 &&
            long(attributes.width) * attributes.height > largestArea) {
            largest = children[i];
            largestArea = long(attributes.width) * attributes.height;
        }
    }
    XFree(children);
    return largest;
}

// Where the shown window's content is on the screen: the largest window on it, and inside a
// window manager's frame the program's own window, without the title bar.
std::optional<Area> shownContent(Display* display, Window root) {
    std::optional<Window> window = largestChild(display, root);
    if (!window)
        return std::nullopt;
    while (auto inner = largestChild(display, *window))
        window = inner;
    XWindowAttributes attributes;
    Window child;
    Area area{};
    if (!XGetWindowAttributes(display, *window, &attributes) ||
        !XTranslateCoordinates(display, *window, root, 0, 0, &area.x, &area.y, &child))
        return std::nullopt;
    area.width = attributes.width;
    area.height = attributes.height;
    return area;
}

cairo_surface_t* grab(Display* display, Window root, int screen) {
    int width = DisplayWidth(display, screen);
    int height = DisplayHeight(display, screen);
    cairo_surface_t* source =
        cairo_xlib_surface_create(display, root, DefaultVisual(display, screen), width, height);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(source);
    cairo_surface_flush(image);
    return image;
}

// Whether AREA of the image holds more than one colour: nothing is drawn before the first
// frame, and a screen that has just been swapped in shows its background alone until its own
// first frame.
bool varied(cairo_surface_t* image, Area area) {
    const unsigned char* data = cairo_image_surface_get_data(image);
    int stride = cairo_image_surface_get_stride(image);
    int right = std::min(area.x + area.width, cairo_image_surface_get_width(image));
    int bottom = std::min(area.y + area.height, cairo_image_surface_get_height(image));
    int left = std::max(area.x, 0), top = std::max(area.y, 0);
    if (left >= right || top >= bottom)
        return false;
    uint32_t first = reinterpret_cast<const uint32_t*>(data + top * stride)[left] & 0xffffff;
    for (int y = top; y < bottom; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        for (int x = left; x < right; ++x)
            if ((row[x] & 0xffffff) != first)
                return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    bool wait = argc == 3 && std::strcmp(argv[1], "--wait") == 0;
    if (argc != 2 && !wait) {
        std::fprintf(stderr, "usage: screen-shot [--wait] FILE.png\n");
        return 2;
    }
    const char* file = argv[argc - 1];
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "screen-shot: no display\n");
        return 1;
    }
    XSetErrorHandler(ignoreError);
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    int tries = 0;
    if (wait) {
        while (!shownContent(display, root) && ++tries < 300)
            usleep(100 * 1000);
        // Its first frames settle a moment after.
        usleep(1500 * 1000);
    }
    // The picture kept is the one found drawn, so that no screen swapped in between is caught
    // blank.
    cairo_surface_t* image = grab(display, root, screen);
    auto drawn = [&] {
        auto content = shownContent(display, root);
        return content && varied(image, *content);
    };
    while (wait && !drawn() && ++tries < 300) {
        cairo_surface_destroy(image);
        usleep(100 * 1000);
        image = grab(display, root, screen);
    }
    cairo_status_t status = cairo_surface_write_to_png(image, file);
    cairo_surface_destroy(image);
    XCloseDisplay(display);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "screen-shot: %s not written: %s\n", file,
                     cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
