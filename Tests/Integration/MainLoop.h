#pragma once
// Turns the default GLib main context, where the Linux backends deliver, until a condition
// holds or a bound passes, so that a fault fails a test instead of hanging it.
#include <glib.h>

#include <functional>

namespace qm::mainloop {

inline bool spinUntil(const std::function<bool()>& done, double seconds = 10.0) {
    bool expired = false;
    guint bound = g_timeout_add(
        static_cast<guint>(seconds * 1000),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired)
        g_main_context_iteration(nullptr, TRUE);
    if (!expired)
        g_source_remove(bound);
    return done();
}

// Turns the context for `seconds`, delivering whatever arrives meanwhile.
inline void spinFor(double seconds) {
    spinUntil([] { return false; }, seconds);
}

} // namespace qm::mainloop
