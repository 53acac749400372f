/*
 * Window and session events update flags, and some of them mark the user as away. check() turns
 * that mark into a numbered wait once the window is active, shown and unlocked. The wait ends in
 * tell(), called by settled() if no press is held then, otherwise after a later release.
 */
#include "Activation.h"

#include <memory>
#include <utility>

namespace qm {

Activation::Activation(MainQueue& main, std::function<void()> cameBack)
    : main_(main), cameBack_(std::move(cameBack)), self_(std::make_shared<Activation*>(this)) {}

Activation::~Activation() {
    *self_ = nullptr;
}

void Activation::windowActive(bool active) {
    if (active == active_)
        return;
    active_ = active;
    if (!active) {
        inactiveSince_ = main_.now();
        // A press whose release goes elsewhere is not held beyond the window's focus.
        held_ = 0;
        return;
    }
    // Before the first activation inactiveSince_ is still 0, which could pass for a long absence.
    // Left at 10.0 and back at 15.0 counts as away, back at 14.9 does not.
    if (everActive_ && main_.now() - inactiveSince_ >= awayAfter)
        away_ = true;
    everActive_ = true;
    check();
}

void Activation::windowMinimised(bool minimised) {
    minimised_ = minimised;
    if (minimised)
        away_ = true;
    check();
}

void Activation::windowShown(bool shown) {
    if (shown_ && !shown)
        away_ = true;
    shown_ = shown;
    check();
}

void Activation::sessionLocked(bool locked) {
    locked_ = locked;
    if (locked)
        away_ = true;
    check();
}

void Activation::inputPressed() {
    ++held_;
}

void Activation::inputReleased() {
    if (held_ > 0)
        --held_;
    // Told after this event has been handled in full: the click it ends has landed.
    if (wait_ && settled_ && held_ == 0)
        main_.async([self = std::weak_ptr(self_), wait = wait_] {
            // Two releases can each queue this block in one wait; the number lets only the first
            // one tell.
            if (auto owner = self.lock(); owner && *owner && (*owner)->wait_ == wait)
                (*owner)->tell();
        });
}

void Activation::check() {
    if (!away_ || !active_ || !shown_ || minimised_ || locked_ || wait_)
        return;
    away_ = false;
    wait_ = ++waits_;
    settled_ = false;
    main_.after(settleTime, [self = std::weak_ptr(self_), wait = wait_] {
        if (auto owner = self.lock(); owner && *owner)
            (*owner)->settled(wait);
    });
}

void Activation::settled(uint64_t wait) {
    if (wait != wait_)
        return;
    settled_ = true;
    if (held_ == 0)
        tell();
}

void Activation::tell() {
    // Cleared before the callback, so that a check() made from inside it can start a new wait.
    wait_ = 0;
    if (cameBack_)
        cameBack_();
}

} // namespace qm
