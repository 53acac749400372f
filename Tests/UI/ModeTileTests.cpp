// The mode tile for real: its looks off and on as drawn, the pressed look and activation from
// real pointer input, the constraints as laid out, and the accessible label.
#include "ModeTile.h"

#include <gtest/gtest.h>

#include <gtkmm/box.h>

#include "UiHarness.h"

namespace qm::testing {
namespace {

// A tile is put into a real window and judged by its drawn pixels, its laid-out bounds and the
// number of times onActivate ran. Each test that needs a window gets it from show() and must hold
// on to it, since dropping the pointer destroys the window. A new look takes three steps: set the
// on flag, call paint(), then let GTK settle before rendering. Colours are compared channel by
// channel as 0 to 255 values.
struct Rgb {
    int red, green, blue;
};
const Rgb gold{242, 181, 74}; // 0.95, 0.71, 0.29
Rgb grey(double white) {
    int v = static_cast<int>(white * 255 + 0.5);
    return {v, v, v};
}

// A channel may be off by 2, which allows for rounding while drawing. The greys compared here lie
// much further apart (0.12 is 31, 0.2 is 51), so one cannot pass for another.
void expectColour(const Rendering& shot, int x, int y, Rgb want, const char* what) {
    auto px = shot.at(x, y);
    SCOPED_TRACE(std::string(what) + " at " + std::to_string(x) + "," + std::to_string(y));
    EXPECT_NEAR(px.red, want.red, 2);
    EXPECT_NEAR(px.green, want.green, 2);
    EXPECT_NEAR(px.blue, want.blue, 2);
}

class ModeTileTest : public ::testing::Test, GtkStarted {
protected:
    void SetUp() override {
        // Aligned to the top, the box takes the height its tile asks for and not the window's 400,
        // so the measured height is the tile's own.
        column.set_valign(Gtk::Align::START);
        tile.set("Demo", "A pretend X32 to try Quillmere: no desk, no computer");
        tile.onActivate = [this] { ++activated; };
        column.append(tile);
    }
    std::unique_ptr<Gtk::Window> show(int width) { return showInWindow(column, width, 400); }

    Gtk::Box column{Gtk::Orientation::VERTICAL};
    ModeTile tile;
    int activated = 0;
};

TEST_F(ModeTileTest, OffAndOnLooksAsDrawn) {
    auto window = show(300);
    const int w = tile.get_width(), h = tile.get_height();
    // The middle of the lamp, counted from the top right corner: with an inset of 14 and a lamp of
    // 10, a 300 wide tile has it at 300 - 14 - 5 = 281 across and 14 + 5 = 19 down.
    const int lampX = w - ModeTile::inset - ModeTile::lampSize / 2;
    const int lampY = ModeTile::inset + ModeTile::lampSize / 2;
    EXPECT_FALSE(tile.on);
    {
        Rendering off(tile);
        expectColour(off, w / 2, h - 4, grey(0.12), "background");
        expectColour(off, w / 2, 0, grey(0.25), "border");
        expectColour(off, w / 2, 2, grey(0.12), "inside the 1 pt border");
        expectColour(off, lampX, lampY, grey(0.3), "lamp");
    }
    // The flag alone must change nothing on screen until paint() is called, which the next
    // rendering checks.
    tile.on = true;
    settle();
    {
        Rendering stillOff(tile);
        expectColour(stillOff, w / 2, 1, grey(0.12), "on without paint");
        expectColour(stillOff, lampX, lampY, grey(0.3), "lamp without paint");
    }
    tile.paint();
    settle();
    Rendering on(tile);
    expectColour(on, w / 2, h - 4, grey(0.2), "background");
    expectColour(on, w / 2, 0, gold, "border");
    // Row 1 tells the two borders apart: it shows background under the 1 pt border and gold under
    // the 2 pt one.
    expectColour(on, w / 2, 1, gold, "2 pt border");
    expectColour(on, lampX, lampY, gold, "lamp");
    EXPECT_TRUE(tile.has_css_class("qm-on"));
}

TEST_F(ModeTileTest, PressDimsReleaseInsideActivatesOnce) {
    auto window = show(300);
    pointerMoveTo(tile, 40, 40);
    pointerPress();
    EXPECT_TRUE(tile.isHighlighted());
    EXPECT_NEAR(tile.get_opacity(), 0.7, 0.005);
    EXPECT_EQ(activated, 0) << "activation waits for the release";
    pointerRelease();
    EXPECT_FALSE(tile.isHighlighted());
    EXPECT_NEAR(tile.get_opacity(), 1.0, 0.005);
    EXPECT_EQ(activated, 1);

    // A tile that is on reports the click like any other; ignoring a mode that is already set is
    // left to whoever handles onActivate.
    tile.on = true;
    tile.paint();
    click(tile);
    EXPECT_EQ(activated, 2) << "on or off alike";
    EXPECT_NEAR(tile.get_opacity(), 1.0, 0.005);
}

TEST_F(ModeTileTest, PressMovedAwayRestoresWithoutActivating) {
    auto window = show(300);
    pointerMoveTo(tile, 40, 40);
    pointerPress();
    EXPECT_NEAR(tile.get_opacity(), 0.7, 0.005);
    // Straight down and 150 below the tile's lower edge, so the release happens outside it.
    pointerMoveTo(tile, 40, tile.get_height() + 150);
    pointerRelease();
    EXPECT_NEAR(tile.get_opacity(), 1.0, 0.005);
    EXPECT_FALSE(tile.isHighlighted());
    EXPECT_EQ(activated, 0);
}

TEST_F(ModeTileTest, ReturnOrSpaceActivatesAFocusedTile) {
    auto window = show(300);
    tile.grab_focus();
    pressKey(tile, 0xff0d); // Return
    pressKey(tile, 0x20);   // space
    EXPECT_EQ(activated, 2);
}

TEST_F(ModeTileTest, ConstraintsHoldForShortAndLongTexts) {
    struct Case {
        const char* title;
        const char* sub;
        int width;
    };
    // The cases keep a bare pointer into this string, so it must outlive them. Without a space in
    // 400 letters, the label can only fit by breaking inside the word.
    const std::string longSub(400, 'x');
    const Case cases[] = {
        {"Demo", "Short", 300},
        {"Through the Quillmere computer", "Hear the solo, recording, Link", 180},
        {"A title long enough to wrap over several lines of this narrow tile",
         "And an explanation that is longer still, so that the tile must grow well beyond its "
         "minimum height to hold every line of it without clipping anything at all.",
         220},
        {"Unbroken", longSub.c_str(), 260},
    };
    // One window resized from case to case, as a user's window would be.
    auto window = show(cases[0].width);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        tile.set(c.title, c.sub);
        window->set_default_size(c.width, 400);
        settle();
        // The tile is measured within the column, its parts within the tile, so the 14s below
        // count from the tile's own edges.
        Bounds t = boundsOf(tile, column), title = boundsOf(tile.title, tile),
               sub = boundsOf(tile.sub, tile), lamp = boundsOf(tile.lamp, tile);
        EXPECT_GE(t.height, ModeTile::minHeight);
        // Also when the window shrinks, as from 300 to 180: no text may force the tile wider than
        // the window.
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(lamp.width, 10);
        EXPECT_EQ(lamp.height, 10);
        EXPECT_EQ(lamp.y, 14);
        EXPECT_EQ(lamp.x + lamp.width, t.width - 14);
        EXPECT_EQ(title.x, 14);
        EXPECT_EQ(title.y, 14);
        // In the 180 wide case the lamp covers 156 to 166, so the title must end by 148, while the
        // sub text below may run on to 166.
        EXPECT_LE(title.x + title.width, lamp.x - 8) << "the title never runs under the lamp";
        EXPECT_EQ(sub.x, 14);
        EXPECT_EQ(sub.x + sub.width, t.width - 14);
        EXPECT_EQ(sub.y, title.y + title.height + 6);
        // An upper bound and not an equality, since short texts leave spare room under them in a
        // tile of minimum height.
        EXPECT_LE(sub.y + sub.height, t.height - 14);
        // Nothing clipped: each label got at least the height its text needs at its width.
        EXPECT_GE(title.height, tile.title.heightFor(static_cast<int>(title.width)));
        EXPECT_GE(sub.height, tile.sub.heightFor(static_cast<int>(sub.width)));
    }
}

TEST_F(ModeTileTest, ShortTextsGiveTheMinimumHeight) {
    tile.set("Demo", "Short");
    auto window = show(300);
    EXPECT_EQ(tile.get_height(), ModeTile::minHeight);
}

TEST(ModeTileLabel, TitleFullStopSpaceSub) {
    EXPECT_EQ(tileAccessibleLabel("Demo", "A pretend X32 to try Quillmere: no desk, no computer"),
              "Demo. A pretend X32 to try Quillmere: no desk, no computer");
}

// No fixture here, so GTK has to be started before the first widget is made.
TEST(ModeTileAccessibility, RoleRadio) {
    startGtk();
    ModeTile tile;
    EXPECT_EQ(tile.get_accessible_role(), Gtk::Accessible::Role::RADIO);
    EXPECT_TRUE(tile.title.get_can_target() == false && tile.sub.get_can_target() == false &&
                tile.lamp.get_can_target() == false)
        << "every touch reaches the tile itself";
}

} // namespace
} // namespace qm::testing
