#pragma once
// Holds one child in a column whose width follows from the width this widget is given
// (connect::columnWidth), centred, and reports each new column width so that the owner can
// re-arrange the column's content for it. Main thread only.
#include <gtkmm/widget.h>

#include <functional>

namespace qm {

class ColumnBin : public Gtk::Widget {
public:
    ColumnBin();
    ~ColumnBin() override;

    void setChild(Gtk::Widget& child);
    // The owner calls it before the child goes.
    void unsetChild();
    // Runs during layout whenever the column width changes, before the child is placed.
    std::function<void(int columnWidth)> onColumnWidth;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                       int& minimumBaseline, int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    Gtk::Widget* child_ = nullptr;
    int column_ = -1;
};

} // namespace qm
