#pragma once
// When the app comes back to the user: the window shown again after it was minimised or
// hidden, the session unlocked, or the window activated after it had been inactive for a
// while. Not the window's first activation at start, and not a focus that leaves and comes
// straight back (a notification, a glance at another window). What comes back is told once the
// input that brought it has been handled, so that a click which activates the window lands on
// the screen it was aimed at, not on one rebuilt under it. Main thread only.
#include <cstdint>
#include <functional>

#include "Queue.h"

namespace qm {

class Activation {
public:
    // Inactive this long (seconds), the window that is activated again has been away.
    static constexpr double awayAfter = 5.0;
    // How long after coming back a press may still arrive that belongs to it: the window
    // manager focuses the window on a press and then lets the press through.
    static constexpr double settleTime = 0.25;

    Activation(MainQueue& main, std::function<void()> cameBack);
    ~Activation();
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;

    void windowActive(bool active);
    void windowMinimised(bool minimised);
    void windowShown(bool shown);
    void sessionLocked(bool locked);
    // A pointer button or a touch goes down in the window, or comes up (or is cancelled).
    void inputPressed();
    void inputReleased();

private:
    void check();
    void settled(uint64_t wait);
    void tell();

    MainQueue& main_;
    std::function<void()> cameBack_;
    bool active_ = false;
    bool everActive_ = false;
    bool minimised_ = false;
    bool shown_ = false;
    bool locked_ = false;
    bool away_ = false;
    double inactiveSince_ = 0;
    int held_ = 0;
    // The wait after coming back: its number (0: none), and whether its settle time is over.
    uint64_t wait_ = 0;
    uint64_t waits_ = 0;
    bool settled_ = false;
    // Scheduled blocks hold this, and do nothing once the object is gone.
    std::shared_ptr<Activation*> self_;
};

} // namespace qm
