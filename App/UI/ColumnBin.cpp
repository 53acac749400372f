/*
 * Lays out one child as a centred column, its width taken from connect::columnWidth(). Measuring
 * and allocating both widen the column to the child's minimum, so the height asked for belongs to
 * the width the child then gets.
 */
#include "ColumnBin.h"

#include <algorithm>

#include "ConnectDecisions.h"

namespace qm {

namespace {
constexpr int widestColumn = 640;
constexpr int sideRoom = 56;
} // namespace

ColumnBin::ColumnBin() : Glib::ObjectBase("QmColumnBin") {
    // A plain group to assistive technologies, which would otherwise read out its class name.
    property_accessible_role() = Gtk::Accessible::Role::GROUP;
}

ColumnBin::~ColumnBin() {
    unsetChild();
}

void ColumnBin::setChild(Gtk::Widget& child) {
    unsetChild();
    child_ = &child;
    child.set_parent(*this);
}

void ColumnBin::unsetChild() {
    // GTK expects a child to be unparented before its parent is finalised, so the destructor comes
    // through here too.
    if (child_)
        child_->unparent();
    child_ = nullptr;
}

Gtk::SizeRequestMode ColumnBin::get_request_mode_vfunc() const {
    return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH;
}

void ColumnBin::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                              int& minimumBaseline, int& naturalBaseline) const {
    minimumBaseline = naturalBaseline = -1;
    minimum = natural = 0;
    if (!child_)
        return;
    if (orientation == Gtk::Orientation::HORIZONTAL) {
        int childMin = 0, childNat = 0, b1 = 0, b2 = 0;
        child_->measure(orientation, -1, childMin, childNat, b1, b2);
        minimum = std::max(childMin, connect::columnWidth(0));
        natural = std::max(minimum, widestColumn + sideRoom);
        return;
    }
    // GTK passes -1 when no width is set, and the widest column stands in. A child with a minimum
    // of 700 is then measured at 700, not 640.
    int column = forSize > 0 ? connect::columnWidth(forSize) : widestColumn;
    int childMinWidth = 0, childNatWidth = 0, b1 = 0, b2 = 0;
    child_->measure(Gtk::Orientation::HORIZONTAL, -1, childMinWidth, childNatWidth, b1, b2);
    child_->measure(orientation, std::max(column, childMinWidth), minimum, natural, b1, b2);
}

void ColumnBin::size_allocate_vfunc(int width, int height, int baseline) {
    if (!child_)
        return;
    int column = connect::columnWidth(width);
    // The handler runs before the child is measured below, so that changes it makes to the child
    // count in this allocation.
    if (column != column_) {
        column_ = column;
        if (onColumnWidth)
            onColumnWidth(column);
    }
    int childMin = 0, childNat = 0, b1 = 0, b2 = 0;
    child_->measure(Gtk::Orientation::HORIZONTAL, -1, childMin, childNat, b1, b2);
    int childWidth = std::max(column, childMin);
    // A child 640 wide in a width of 1000 starts at 180; one wider than the bin starts at 0 and
    // runs over the far edge.
    int x = std::max(0, (width - childWidth) / 2);
    child_->size_allocate(Gtk::Allocation(x, 0, childWidth, height), baseline);
}

} // namespace qm
