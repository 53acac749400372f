#pragma once
// Holds the web view where the page is painted on the CPU, and hands GTK only the parts of each
// frame that changed. WebKit draws the whole page into one cairo node on every frame, so GTK
// redraws and sends the whole window each time (a meter that moves costs 1280x800 pixels a
// frame); this widget draws the child's frame into a buffer of its own, compares it with the
// frame before in tiles of 64x64 pixels, and gives GTK a node per tile, a new one only for a
// tile that changed: GTK's damage tracking then redraws those tiles alone. Any other kind of
// frame (a compositing web view, a dialog over the page) passes through as it is. Main thread.
#include <cairo.h>
#include <gtkmm/widget.h>

#include <vector>

typedef struct _GskRenderNode GskRenderNode;

namespace qm {

class DamageBin : public Gtk::Widget {
public:
    explicit DamageBin(Gtk::Widget& child);
    ~DamageBin() override;
    DamageBin(const DamageBin&) = delete;
    DamageBin& operator=(const DamageBin&) = delete;

    static constexpr int tileSize = 64;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                       int& minimumBaseline, int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

private:
    // Drops the frames and tiles kept: the next frame is handed over whole.
    void forget();

    Gtk::Widget* child_;
    // This frame's pixels and the last frame's, swapped on every frame.
    cairo_surface_t* frame_ = nullptr;
    cairo_surface_t* last_ = nullptr;
    std::vector<GskRenderNode*> tiles_;
    int columns_ = 0;
    int scale_ = 0;
};

} // namespace qm
