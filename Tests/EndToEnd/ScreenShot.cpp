// screen-shot [--wait] FILE.png: saves what the X display in $DISPLAY shows, the whole
// screen, as a PNG, so that an end-to-end test can keep a picture of the program it started.
// With --wait it first waits (30 s at most) until a window is shown on the screen.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool windowShown(Display* display, Window root) {
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count))
        return false;
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes;
        shown = XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable && attributes.width > 1;
    }
    XFree(children);
    return shown;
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
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    if (wait) {
        int tries = 0;
        while (!windowShown(display, root) && ++tries < 300)
            usleep(100 * 1000);
        // Drawn a moment after it is shown.
        usleep(1500 * 1000);
    }
    int width = DisplayWidth(display, screen);
    int height = DisplayHeight(display, screen);
    cairo_surface_t* source =
        cairo_xlib_surface_create(display, root, DefaultVisual(display, screen), width, height);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_status_t status = cairo_surface_write_to_png(image, file);
    cairo_surface_destroy(image);
    cairo_surface_destroy(source);
    XCloseDisplay(display);
    return status == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
