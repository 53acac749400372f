#pragma once
// The tile of one connection mode on the connect screen: a title, a short explanation under
// it and a lamp in the top trailing corner that lights in gold on the current mode's tile.
// Activated by a click or tap released inside it, by Return or Space when focused, or by its
// action "tile.activate"; a radio button to assistive technologies, checked when on.
// Main thread only.
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <string>

namespace qm {

// The accessible label: the title, ". " and the sub text.
std::string tileAccessibleLabel(const std::string& title, const std::string& sub);

class ModeTile : public Gtk::Widget {
public:
    ModeTile();
    ~ModeTile() override;

    void set(const std::string& title, const std::string& sub);
    // Applies the off or on look from `on`; setting `on` alone changes nothing visible.
    void paint();
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);

    // A label that wraps to the width its tile gives it, also where the constraint layout
    // measures it without a width.
    class WrapLabel : public Gtk::Label {
    public:
        WrapLabel();
        // The width the label is laid out at.
        void setWrapWidth(int width);
        int heightFor(int width) const;
        // Pins a label's height to what its text needs at the width it is laid out at.
        void pinHeight(WrapLabel& label, int width, struct _GtkConstraint*& pinned, int& height);

    protected:
        Gtk::SizeRequestMode get_request_mode_vfunc() const override;
        void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                           int& minimumBaseline, int& naturalBaseline) const override;

    private:
        int wrapWidth_ = -1;
    };

    WrapLabel title;
    WrapLabel sub;
    Gtk::Box lamp;
    bool on = false;
    // Runs when the tile is activated.
    std::function<void()> onActivate;

    // The constraint constants, in points.
    static constexpr int minHeight = 104;
    static constexpr int inset = 14;
    static constexpr int lampSize = 10;
    static constexpr int titleToLamp = 8;
    static constexpr int titleToSub = 6;

protected:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                       int& minimumBaseline, int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;

private:
    void addConstraints();
    void addGestures();
    int heightFor(int width) const;
    // Pins a label's height to what its text needs at the width it is laid out at.
    void pinHeight(WrapLabel& label, int width, struct _GtkConstraint*& pinned, int& height);

    // Fills the tile and holds the constraint layout with the labels and the lamp.
    std::unique_ptr<Gtk::Widget> content_;
    struct _GtkConstraint* titleHeight_ = nullptr;
    struct _GtkConstraint* subHeight_ = nullptr;
    int pinnedTitle_ = -1;
    int pinnedSub_ = -1;

    bool highlighted_ = false;
};

} // namespace qm
