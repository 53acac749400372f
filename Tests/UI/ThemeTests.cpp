// The palette's values and the stylesheet's colours as the window really draws them.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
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

// Before anything else in its process asks for GTK's settings (CTest runs each case in a
// process of its own): the app folder's settings.ini makes them dark as they are made, so
// that asking for the dark style loads nothing again, and the search path is put back.
TEST(Theme, SettingsAreMadeDarkFromTheAppFolderAndTheSearchPathIsPutBack) {
    const char* searchPath = "/nonexistent/one:/nonexistent/two";
    g_setenv("XDG_CONFIG_DIRS", searchPath, TRUE);
    ASSERT_TRUE(gtk_init_check());
    Theme::makeSettings(QM_APP_DIR "/config");
    EXPECT_STREQ(g_getenv("XDG_CONFIG_DIRS"), searchPath);

    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    int asked = 0;
    g_signal_connect(
        settings, "notify::gtk-application-prefer-dark-theme",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
        &asked);
    startGtk();
    EXPECT_EQ(asked, 0) << "the dark style was asked for again, which loads the theme again";
}

TEST(Theme, AnUnsetSearchPathStaysUnset) {
    g_unsetenv("XDG_CONFIG_DIRS");
    ASSERT_TRUE(gtk_init_check());
    Theme::makeSettings(QM_APP_DIR "/config");
    EXPECT_EQ(g_getenv("XDG_CONFIG_DIRS"), nullptr);
}

} // namespace
} // namespace qm::testing
