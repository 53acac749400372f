// The palette's values and the stylesheet's colours as the window really draws them.
#include <gtest/gtest.h>

#include <gtkmm/box.h>

#include "Theme.h"
#include "UiHarness.h"

namespace qm::testing {
namespace {

struct Named {
    const char* name;
    const Theme::Colour& colour;
    double red, green, blue;
};

TEST(Theme, PaletteIsExactAndOpaque) {
    const Named cases[] = {
        {"background", Theme::background(), 0.071, 0.078, 0.090},
        {"gold", Theme::gold(), 0.95, 0.71, 0.29},
        {"text", Theme::text(), 0.92, 0.92, 0.92},
        {"soft", Theme::soft(), 0.80, 0.80, 0.80},
        {"muted", Theme::muted(), 0.60, 0.60, 0.60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(c.colour.red, c.red);
        EXPECT_DOUBLE_EQ(c.colour.green, c.green);
        EXPECT_DOUBLE_EQ(c.colour.blue, c.blue);
        EXPECT_DOUBLE_EQ(c.colour.alpha, 1.0);
    }
    EXPECT_EQ(&Theme::gold(), &Theme::gold()) << "made once and shared";
}

TEST(Theme, ScreenBackgroundIsDrawnInThePaletteColour) {
    startGtk();
    Gtk::Box screen;
    screen.add_css_class("qm-screen");
    auto window = showInWindow(screen, 200, 120);
    Rendering shot(screen);
    auto px = shot.at(100, 60);
    EXPECT_EQ(px.red, 18);   // 0.071 * 255
    EXPECT_EQ(px.green, 20); // 0.078 * 255
    EXPECT_EQ(px.blue, 23);  // 0.090 * 255
}

} // namespace
} // namespace qm::testing
