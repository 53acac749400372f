/*
 * Redraws the child's picture as a grid of cached render nodes, so that an unchanged piece goes to
 * GTK as the very same node. Measuring and allocation pass straight to the child; the work is in
 * snapshot_vfunc, which renders the child's node into frame_, compares it with last_ and replaces
 * the tiles that differ. Between snapshots the entries of tiles_ match the pixels in frame_, and
 * forget() drops nodes and buffers together to keep that so. The constructor parents the child and
 * the destructor unparents it.
 */
#include "DamageBin.h"

#include <gtk/gtk.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cstring>

namespace qm {
namespace {

// A node that paints its own copy of the part x, y, width, height (pixels) of `frame`, drawn
// at `scale` pixels to the unit.
GskRenderNode* tileOf(cairo_surface_t* frame, int x, int y, int width, int height, int scale) {
    // The pixels are copied because the frame's buffer is drawn over later, while the node may
    // live on through many frames. The caller owns the one reference returned.
    cairo_surface_t* part = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* copy = cairo_create(part);
    cairo_set_operator(copy, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(copy, frame, -x, -y);
    cairo_paint(copy);
    cairo_destroy(copy);
    // From here the copy measures in units: at scale 2, a tile at x 64 and 64 wide gets bounds
    // from 32, 32 wide.
    cairo_surface_set_device_scale(part, scale, scale);

    graphene_rect_t bounds = GRAPHENE_RECT_INIT(float(x) / scale, float(y) / scale,
                                                float(width) / scale, float(height) / scale);
    GskRenderNode* node = gsk_cairo_node_new(&bounds);
    cairo_t* draw = gsk_cairo_node_get_draw_context(node);
    cairo_set_source_surface(draw, part, bounds.origin.x, bounds.origin.y);
    cairo_paint(draw);
    cairo_destroy(draw);
    cairo_surface_destroy(part);
    return node;
}

bool sameTile(cairo_surface_t* a, cairo_surface_t* b, int x, int y, int width, int height) {
    // One stride serves both, so the surfaces must be equal in width and format; ARGB32 takes 4
    // bytes a pixel.
    const int stride = cairo_image_surface_get_stride(a);
    const unsigned char* one = cairo_image_surface_get_data(a) + x * 4;
    const unsigned char* other = cairo_image_surface_get_data(b) + x * 4;
    for (int row = y; row < y + height; ++row)
        if (std::memcmp(one + row * stride, other + row * stride, size_t(width) * 4) != 0)
            return false;
    return true;
}

} // namespace

DamageBin::DamageBin(Gtk::Widget& child) : Glib::ObjectBase("QmDamageBin"), child_(&child) {
    // A plain group to assistive technologies, which would otherwise read out its class name.
    property_accessible_role() = Gtk::Accessible::Role::GROUP;
    child.set_parent(*this);
}

DamageBin::~DamageBin() {
    forget();
    child_->unparent();
}

void DamageBin::forget() {
    for (GskRenderNode* tile : tiles_)
        if (tile)
            gsk_render_node_unref(tile);
    tiles_.clear();
    columns_ = 0;
    scale_ = 0;
    for (cairo_surface_t** surface : {&frame_, &last_}) {
        if (*surface)
            cairo_surface_destroy(*surface);
        *surface = nullptr;
    }
}

Gtk::SizeRequestMode DamageBin::get_request_mode_vfunc() const {
    return child_->get_request_mode();
}

void DamageBin::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                              int& minimumBaseline, int& naturalBaseline) const {
    child_->measure(orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
}

void DamageBin::size_allocate_vfunc(int width, int height, int baseline) {
    // At the origin and full size, which is what lets snapshot_vfunc recognise a node covering the
    // whole view.
    child_->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

void DamageBin::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
    GtkSnapshot* childSnapshot = gtk_snapshot_new();
    gtk_widget_snapshot_child(gobj(), child_->gobj(), childSnapshot);
    GskRenderNode* node = gtk_snapshot_free_to_node(childSnapshot);
    if (!node) {
        forget();
        return;
    }
    const int scale = get_scale_factor();
    const int width = get_width() * scale, height = get_height() * scale;
    graphene_rect_t bounds;
    gsk_render_node_get_bounds(node, &bounds);
    const bool wholeView = gsk_render_node_get_node_type(node) == GSK_CAIRO_NODE &&
                           bounds.origin.x == 0 && bounds.origin.y == 0 &&
                           bounds.size.width * scale == width &&
                           bounds.size.height * scale == height && width > 0 && height > 0;
    // Dropping the cache here means that the next whole frame starts with new buffers and tiles,
    // not a comparison with an outdated one.
    if (!wholeView) {
        forget();
        gtk_snapshot_append_node(snapshot->gobj(), node);
        gsk_render_node_unref(node);
        return;
    }

    // Rounded up: 1280x800 pixels give 20 columns and 13 rows, the last row 32 pixels high.
    const int columns = (width + tileSize - 1) / tileSize;
    const int rows = (height + tileSize - 1) / tileSize;
    if (!frame_ || scale != scale_ || cairo_image_surface_get_width(frame_) != width ||
        cairo_image_surface_get_height(frame_) != height) {
        forget();
        frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        last_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        tiles_.assign(size_t(columns) * rows, nullptr);
        columns_ = columns;
        scale_ = scale;
    }
    // The previous pixels move to last_ and the older buffer is drawn over. On a first frame last_
    // is blank, but the null tiles are built without comparing.
    std::swap(frame_, last_);
    cairo_surface_set_device_scale(frame_, scale, scale);
    // Cleared, then drawn over, as GTK's own renderer draws a frame.
    cairo_t* draw = cairo_create(frame_);
    cairo_set_operator(draw, CAIRO_OPERATOR_CLEAR);
    cairo_paint(draw);
    cairo_set_operator(draw, CAIRO_OPERATOR_OVER);
    gsk_render_node_draw(node, draw);
    cairo_destroy(draw);
    cairo_surface_flush(frame_);
    // Back to one unit a pixel, as tileOf takes its offsets in pixels.
    cairo_surface_set_device_scale(frame_, 1, 1);
    gsk_render_node_unref(node);

    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            const int x = column * tileSize, y = row * tileSize;
            const int w = std::min(tileSize, width - x), h = std::min(tileSize, height - y);
            GskRenderNode*& tile = tiles_[size_t(row) * columns_ + column];
            if (!tile || !sameTile(frame_, last_, x, y, w, h)) {
                if (tile)
                    gsk_render_node_unref(tile);
                tile = tileOf(frame_, x, y, w, h, scale);
            }
            // The snapshot takes its own reference, so the slot keeps its node for the next frame.
            gtk_snapshot_append_node(snapshot->gobj(), tile);
        }
}

} // namespace qm
