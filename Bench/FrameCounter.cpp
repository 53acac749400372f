/*
 * Groups an X display's damage reports into frames and sums their areas. The constructor opens a
 * connection and has the GLib main loop call read() when events arrive. Until reset() starts the
 * counting, read() only drains them. If the display or its DAMAGE extension is unavailable,
 * display_ stays null.
 */
#include "FrameCounter.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <glib-unix.h>

namespace qm::bench {
namespace {
constexpr unsigned long sameFrameMs = 3;
} // namespace

FrameCounter::FrameCounter(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    int errorBase = 0;
    if (!display_ || !XDamageQueryExtension(display_, &eventBase_, &errorBase)) {
        if (display_)
            XCloseDisplay(display_);
        display_ = nullptr;
        return;
    }
    damage_ = XDamageCreate(display_, DefaultRootWindow(display_), XDamageReportRawRectangles);
    XSync(display_, False);
    watch_ = g_unix_fd_add(
        ConnectionNumber(display_), G_IO_IN,
        [](int, GIOCondition, gpointer self) -> gboolean {
            static_cast<FrameCounter*>(self)->read();
            return G_SOURCE_CONTINUE;
        },
        this);
}

FrameCounter::~FrameCounter() {
    if (!display_)
        return;
    g_source_remove(watch_);
    XDamageDestroy(display_, damage_);
    XCloseDisplay(display_);
}

void FrameCounter::reset() {
    // Drains queued events first, so that drawing already reported stays out of the new count.
    read();
    frames_ = 0;
    pixels_ = 0;
    lastStamp_ = 0;
    counting_ = true;
}

void FrameCounter::read() {
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != eventBase_ + XDamageNotify || !counting_)
            continue;
        const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
        pixels_ += double(damage.area.width) * damage.area.height;
        // The gap runs from the previous report, not the frame's first: stamps 100, 102, 104 and
        // 120 make two frames.
        if (!lastStamp_ || damage.timestamp - lastStamp_ >= sameFrameMs)
            ++frames_;
        lastStamp_ = damage.timestamp;
    }
}

} // namespace qm::bench
