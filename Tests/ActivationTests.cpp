// When the app counts as come back to the user, in virtual time: not at start, not for a focus
// that comes straight back; after being away, minimised, hidden or locked; and only once the
// press that brought the window back has been released and handled.
#include "Activation.h"

#include <gtest/gtest.h>

#include "ManualQueue.h"

namespace qm {
namespace {

class ActivationTest : public ::testing::Test {
protected:
    // The window as it shows at start: mapped, then focused.
    void started() {
        activation.windowShown(true);
        activation.windowActive(true);
        main.advance(1);
    }
    // Focus goes to another window for `seconds`, then comes back.
    void awayFor(double seconds) {
        activation.windowActive(false);
        main.advance(seconds);
        activation.windowActive(true);
    }

    fakes::ManualQueue main;
    int told = 0;
    Activation activation{main, [this] { ++told; }};
};

TEST_F(ActivationTest, TheFirstActivationAtStartIsNoComingBack) {
    started();
    main.advance(10);
    EXPECT_EQ(told, 0);
}

TEST_F(ActivationTest, FocusThatComesStraightBackIsNoComingBack) {
    started();
    awayFor(Activation::awayAfter - 0.1);
    main.advance(10);
    EXPECT_EQ(told, 0);
}

TEST_F(ActivationTest, ActivatedAfterAWhileComesBackOnceItHasSettled) {
    started();
    awayFor(Activation::awayAfter);
    main.advance(Activation::settleTime - 0.01);
    EXPECT_EQ(told, 0) << "a press that brought it back may still come";
    main.advance(0.01);
    EXPECT_EQ(told, 1);
    main.advance(10);
    EXPECT_EQ(told, 1) << "once per coming back";
    awayFor(Activation::awayAfter + 60);
    main.advance(Activation::settleTime);
    EXPECT_EQ(told, 2);
}

// Minimised or hidden, locked: away at once, however short; told once all of it is over.
TEST_F(ActivationTest, ShownAgainOrUnlockedComesBack) {
    const struct {
        const char* name;
        std::function<void(Activation&)> leave, comeBack;
    } cases[] = {
        {"minimised",
         [](Activation& a) {
             a.windowActive(false);
             a.windowMinimised(true);
         },
         [](Activation& a) {
             a.windowMinimised(false);
             a.windowActive(true);
         }},
        {"hidden",
         [](Activation& a) {
             a.windowActive(false);
             a.windowShown(false);
         },
         [](Activation& a) {
             a.windowShown(true);
             a.windowActive(true);
         }},
        {"locked, focus kept", [](Activation& a) { a.sessionLocked(true); },
         [](Activation& a) { a.sessionLocked(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        told = 0;
        started();
        c.leave(activation);
        main.advance(0.5);
        EXPECT_EQ(told, 0);
        c.comeBack(activation);
        main.advance(Activation::settleTime);
        EXPECT_EQ(told, 1);
    }
}

TEST_F(ActivationTest, NotWhileStillMinimisedOrLocked) {
    started();
    activation.windowMinimised(true);
    activation.sessionLocked(true);
    activation.windowMinimised(false);
    main.advance(10);
    EXPECT_EQ(told, 0) << "still locked";
    activation.sessionLocked(false);
    main.advance(Activation::settleTime);
    EXPECT_EQ(told, 1);
}

// The click that brings the window back: its press comes with the focus, and what came back is
// told only after its release has been handled, never between press and release.
TEST_F(ActivationTest, APressThatBringsTheWindowBackIsHandledFirst) {
    for (bool pressBeforeFocus : {false, true}) {
        SCOPED_TRACE(pressBeforeFocus ? "press, then focus" : "focus, then press");
        told = 0;
        started();
        activation.windowActive(false);
        main.advance(Activation::awayAfter);
        if (pressBeforeFocus)
            activation.inputPressed();
        activation.windowActive(true);
        if (!pressBeforeFocus)
            activation.inputPressed();
        main.advance(5);
        EXPECT_EQ(told, 0) << "held down";
        activation.inputReleased();
        EXPECT_EQ(told, 0) << "the release itself is still being handled";
        main.runUntilIdle();
        EXPECT_EQ(told, 1);
    }
}

TEST_F(ActivationTest, AClickWithinTheSettleTimeLandsFirst) {
    started();
    awayFor(Activation::awayAfter);
    activation.inputPressed();
    main.advance(0.1);
    activation.inputReleased();
    main.runUntilIdle();
    EXPECT_EQ(told, 0) << "the settle time is not over";
    main.advance(Activation::settleTime);
    EXPECT_EQ(told, 1);
}

TEST_F(ActivationTest, TwoTouchesWaitForTheLast) {
    started();
    awayFor(Activation::awayAfter);
    activation.inputPressed();
    activation.inputPressed();
    main.advance(1);
    activation.inputReleased();
    main.runUntilIdle();
    EXPECT_EQ(told, 0);
    activation.inputReleased();
    main.runUntilIdle();
    EXPECT_EQ(told, 1);
}

// A release the window never saw does not hold back the next coming back.
TEST_F(ActivationTest, APressLostWithTheFocusIsForgotten) {
    started();
    activation.inputPressed();
    awayFor(Activation::awayAfter);
    main.advance(Activation::settleTime);
    EXPECT_EQ(told, 1);
}

TEST(Activation, NothingIsToldOnceItIsGone) {
    fakes::ManualQueue main;
    int told = 0;
    {
        Activation activation(main, [&] { ++told; });
        activation.windowShown(true);
        activation.windowActive(true);
        activation.windowMinimised(true);
        activation.windowMinimised(false);
    }
    main.advance(10);
    EXPECT_EQ(told, 0);
}

} // namespace
} // namespace qm
