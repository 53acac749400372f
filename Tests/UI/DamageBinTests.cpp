// The web view's holder for drawing on the CPU, for real: a child that draws its whole area
// into one cairo node (as WebKit does without compositing; a drawing area does the same) is
// handed to GTK in tiles that draw exactly what the child drew, and a change in the child's
// drawing gives new nodes for the tiles it touched and the very same nodes for every other
// tile, which is what lets GTK redraw only those. Any other kind of child passes through.
#include "DamageBin.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>

#include <set>

#include "UiHarness.h"

namespace qm::testing {
namespace {

constexpr int width = 320, height = 200; // 5 x 4 tiles, the last row 8 pixels high

// The widget's frame as GTK would get it now.
struct Frame {
    GskRenderNode* root = nullptr;
    explicit Frame(Gtk::Widget& widget) {
        GdkPaintable* paintable = gtk_widget_paintable_new(widget.gobj());
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, widget.get_width(), widget.get_height());
        root = gtk_snapshot_free_to_node(snapshot);
        g_object_unref(paintable);
    }
    ~Frame() {
        if (root)
            gsk_render_node_unref(root);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    // The drawing nodes under the root, through the nodes that group, move or clip them.
    std::vector<GskRenderNode*> leaves() const {
        std::vector<GskRenderNode*> out;
        collect(root, out);
        return out;
    }
    // The colour drawn at x, y.
    uint32_t at(int x, int y) const {
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* draw = cairo_create(image);
        gsk_render_node_draw(root, draw);
        cairo_destroy(draw);
        cairo_surface_flush(image);
        auto* row = cairo_image_surface_get_data(image) + y * cairo_image_surface_get_stride(image);
        uint32_t pixel = reinterpret_cast<uint32_t*>(row)[x] & 0xffffff;
        cairo_surface_destroy(image);
        return pixel;
    }

private:
    static void collect(GskRenderNode* node, std::vector<GskRenderNode*>& out) {
        if (!node)
            return;
        switch (gsk_render_node_get_node_type(node)) {
        case GSK_CONTAINER_NODE:
            for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i)
                collect(gsk_container_node_get_child(node, i), out);
            break;
        case GSK_TRANSFORM_NODE:
            collect(gsk_transform_node_get_child(node), out);
            break;
        case GSK_CLIP_NODE:
            collect(gsk_clip_node_get_child(node), out);
            break;
        case GSK_DEBUG_NODE:
            collect(gsk_debug_node_get_child(node), out);
            break;
        default:
            out.push_back(node);
        }
    }
};

constexpr uint32_t background = 0x202428, marker = 0xd020c0;

class DamageBinTest : public ::testing::Test, GtkStarted {
protected:
    void SetUp() override {
        area.set_draw_func([this](const Cairo::RefPtr<Cairo::Context>& cr, int, int) {
            cr->set_source_rgb(0x20 / 255.0, 0x24 / 255.0, 0x28 / 255.0);
            cr->paint();
            cr->set_source_rgb(0xd0 / 255.0, 0x20 / 255.0, 0xc0 / 255.0);
            cr->rectangle(markerX, markerY, 10, 10);
            cr->fill();
        });
    }
    void moveMarker(int x, int y) {
        markerX = x;
        markerY = y;
        area.queue_draw();
        settle();
    }
    Gtk::DrawingArea area;
    int markerX = 70, markerY = 70; // inside tile (1, 1)
};

TEST_F(DamageBinTest, HandsOverTilesThatDrawWhatTheChildDrew) {
    DamageBin bin(area);
    auto window = showInWindow(bin, width, height);
    Frame frame(bin);
    auto tiles = frame.leaves();
    ASSERT_EQ(tiles.size(), 20u);
    for (GskRenderNode* tile : tiles)
        EXPECT_EQ(gsk_render_node_get_node_type(tile), GSK_CAIRO_NODE);
    // The marker's 10x10 pixels at 70, 70, edge to edge.
    for (int edge : {70, 79}) {
        EXPECT_EQ(frame.at(edge, 75), marker) << edge;
        EXPECT_EQ(frame.at(75, edge), marker) << edge;
    }
    for (int outside : {69, 80}) {
        EXPECT_EQ(frame.at(outside, 75), background) << outside;
        EXPECT_EQ(frame.at(75, outside), background) << outside;
    }
    EXPECT_EQ(frame.at(319, 199), background) << "the last, narrower row of tiles";
}

TEST_F(DamageBinTest, OnlyTheTilesAChangeTouchedAreNewNodes) {
    DamageBin bin(area);
    auto window = showInWindow(bin, width, height);
    Frame before(bin);
    auto old = before.leaves();
    // From inside tile (1, 1) to across the corner of tiles (2, 0), (3, 0), (2, 1), (3, 1).
    moveMarker(186, 60);
    Frame after(bin);
    auto now = after.leaves();
    ASSERT_EQ(now.size(), old.size());
    std::set<size_t> changed;
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i] != old[i])
            changed.insert(i);
    EXPECT_EQ(changed, (std::set<size_t>{2, 3, 6, 7, 8})) << "5 columns: (1, 1) is tile 6";
    EXPECT_EQ(after.at(75, 75), background);
    EXPECT_EQ(after.at(187, 61), marker);
    EXPECT_EQ(after.at(193, 66), marker);

    // Nothing drawn differently: every node is the one before.
    moveMarker(186, 60);
    Frame same(bin);
    EXPECT_EQ(same.leaves(), now);
}

TEST_F(DamageBinTest, AChildOfAnotherKindPassesThrough) {
    Gtk::Button button("Mixer");
    DamageBin bin(button);
    auto window = showInWindow(bin, width, height);
    Frame frame(bin);
    auto leaves = frame.leaves();
    ASSERT_FALSE(leaves.empty());
    EXPECT_NE(leaves.size(), 20u);
    EXPECT_TRUE(renderedWhenDrawn(bin).varied()) << "the button and its label are drawn";
}

} // namespace
} // namespace qm::testing
