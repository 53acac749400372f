/*
 * Builds a focusable tile from two wrapping labels and a lamp, placed by a constraint layout in an
 * inner widget. The tile answers height for width itself; when allocated it works out the width
 * each label gets, pins the label's height to its text at that width and then allocates the inner
 * widget, whose constraints do the placing. The inset constants serve both the arithmetic and the
 * constraints and must agree. Click, key and accessibility action all end in onActivate, while
 * set() changes the texts and paint() applies `on`.
 */
#include "ModeTile.h"

#include <giomm/simpleactiongroup.h>
#include <gtk/gtk.h>
#include <gtkmm/constraintlayout.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>

#include <algorithm>

namespace qm {

namespace {

// 14 + 10 + 8 + 14 = 46: in a tile 200 wide the title gets 154, and the sub text, with 28 of
// insets, 172.
constexpr int titleInsets = ModeTile::inset + ModeTile::lampSize + ModeTile::titleToLamp +
                            ModeTile::inset; // leading, lamp, gap, trailing
constexpr int subInsets = 2 * ModeTile::inset;

// The constraint layout's own widget. GTK's constraint layout measures its children without a
// width, which a wrapping label cannot answer, so the tile around it measures itself height
// for width and pins each label's height to what its text needs at the width it gets.
class Content : public Gtk::Widget {
public:
    Content() : Glib::ObjectBase("QmModeTileContent") {
        property_accessible_role() = Gtk::Accessible::Role::GROUP;
        set_layout_manager(Gtk::ConstraintLayout::create());
    }
};

} // namespace

std::string tileAccessibleLabel(const std::string& title, const std::string& sub) {
    return title + ". " + sub;
}

ModeTile::WrapLabel::WrapLabel() : Glib::ObjectBase("QmWrapLabel") {
    set_wrap(true);
    // Breaks inside a word when it is wider than the line, so one long word does not set the
    // minimum width.
    set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    set_xalign(0);
    set_yalign(0);
}

void ModeTile::WrapLabel::setWrapWidth(int width) {
    // Called on each allocation: without this check an unchanged width would queue a new resize
    // from inside the layout.
    if (width == wrapWidth_)
        return;
    wrapWidth_ = width;
    queue_resize();
}

// Asks Gtk::Label directly, not the override below, which would answer for the width last set and
// ignore the one asked about.
int ModeTile::WrapLabel::heightFor(int width) const {
    int minimum = 0, natural = 0, minimumBaseline = -1, naturalBaseline = -1;
    Gtk::Label::measure_vfunc(Gtk::Orientation::VERTICAL, width, minimum, natural, minimumBaseline,
                              naturalBaseline);
    return minimum;
}

Gtk::SizeRequestMode ModeTile::WrapLabel::get_request_mode_vfunc() const {
    // Told that the size does not depend on a width, the constraint layout asks without one, and
    // measure_vfunc fills in the width set.
    return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void ModeTile::WrapLabel::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum,
                                        int& natural, int& minimumBaseline,
                                        int& naturalBaseline) const {
    // Until a width has been set, wrapWidth_ is -1 and the caller's forSize stands.
    if (orientation == Gtk::Orientation::VERTICAL && wrapWidth_ > 0)
        forSize = wrapWidth_;
    Gtk::Label::measure_vfunc(orientation, forSize, minimum, natural, minimumBaseline,
                              naturalBaseline);
    if (orientation == Gtk::Orientation::VERTICAL)
        natural = minimum;
}

ModeTile::ModeTile() : Glib::ObjectBase("QmModeTile"), content_(std::make_unique<Content>()) {
    // One of the three modes, the chosen one checked: a screen reader says which is chosen,
    // where a button's selected state goes unspoken.
    property_accessible_role() = Gtk::Accessible::Role::RADIO;
    // Presses fall through the content, labels and lamp to the tile, which holds the gestures.
    content_->set_can_target(false);
    content_->set_parent(*this);
    add_css_class("qm-tile");
    set_focusable(true);
    set_overflow(Gtk::Overflow::HIDDEN);
    title.add_css_class("qm-tile-title");
    sub.add_css_class("qm-tile-sub");
    lamp.add_css_class("qm-tile-lamp");
    for (Gtk::Widget* child : std::initializer_list<Gtk::Widget*>{&title, &sub, &lamp}) {
        child->set_can_target(false);
        child->set_parent(*content_);
    }
    addConstraints();
    addGestures();
    // `on` is still false here, so this gives assistive technologies an explicit unchecked state
    // from the start.
    paint();
}

ModeTile::~ModeTile() {
    // The labels and lamp are members, not owned by their parent, so they are detached before the
    // content that holds them goes.
    title.unparent();
    sub.unparent();
    lamp.unparent();
    content_->unparent();
}

Gtk::SizeRequestMode ModeTile::get_request_mode_vfunc() const {
    return Gtk::SizeRequestMode::HEIGHT_FOR_WIDTH;
}

int ModeTile::heightFor(int width) const {
    // Held to 1 or more, since -1 would mean no width at all to the label.
    int titleHeight = title.heightFor(std::max(1, width - titleInsets));
    int subHeight = sub.heightFor(std::max(1, width - subInsets));
    // The fixed parts come to 34, so texts up to 70 high together leave the tile at 104; a title
    // of 40 and a sub text of 60 make it 134.
    return std::max(minHeight, inset + titleHeight + titleToSub + subHeight + inset);
}

void ModeTile::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                             int& minimumBaseline, int& naturalBaseline) const {
    minimumBaseline = naturalBaseline = -1;
    if (orientation == Gtk::Orientation::VERTICAL) {
        int width = forSize;
        // Asked for a height without a width, it answers for the natural width; the inner call
        // takes the horizontal path and goes no deeper.
        if (width <= 0) {
            int widthMin = 0, widthNat = 0, b1 = 0, b2 = 0;
            measure_vfunc(Gtk::Orientation::HORIZONTAL, -1, widthMin, widthNat, b1, b2);
            width = widthNat;
        }
        minimum = natural = heightFor(width);
        return;
    }
    int b1 = 0, b2 = 0, titleMin = 0, titleNat = 0, subMin = 0, subNat = 0;
    title.measure(orientation, -1, titleMin, titleNat, b1, b2);
    sub.measure(orientation, -1, subMin, subNat, b1, b2);
    minimum = std::max(titleMin + titleInsets, subMin + subInsets);
    natural = std::max(titleNat + titleInsets, subNat + subInsets);
}

void ModeTile::pinHeight(WrapLabel& label, int width, GtkConstraint*& pinned, int& height) {
    label.setWrapWidth(width);
    int needed = label.heightFor(width);
    if (pinned && needed == height)
        return;
    auto* layout = GTK_CONSTRAINT_LAYOUT(content_->get_layout_manager()->gobj());
    // The old height goes first: two required equalities with different heights cannot both hold.
    if (pinned)
        gtk_constraint_layout_remove_constraint(layout, pinned);
    height = needed;
    pinned = gtk_constraint_new_constant(
        GTK_CONSTRAINT_TARGET(label.gobj()), GTK_CONSTRAINT_ATTRIBUTE_HEIGHT,
        GTK_CONSTRAINT_RELATION_EQ, needed, GTK_CONSTRAINT_STRENGTH_REQUIRED);
    // The layout takes over the reference, so `pinned` is a borrowed pointer, valid until the
    // constraint is removed.
    gtk_constraint_layout_add_constraint(layout, pinned);
}

void ModeTile::size_allocate_vfunc(int width, int height, int baseline) {
    // The heights must be pinned before the content is allocated, because that is when the
    // constraints place the labels.
    pinHeight(title, std::max(1, width - titleInsets), titleHeight_, pinnedTitle_);
    pinHeight(sub, std::max(1, width - subInsets), subHeight_, pinnedSub_);
    content_->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

void ModeTile::addConstraints() {
    auto* layout = GTK_CONSTRAINT_LAYOUT(content_->get_layout_manager()->gobj());
    auto* t = GTK_CONSTRAINT_TARGET(title.gobj());
    auto* s = GTK_CONSTRAINT_TARGET(sub.gobj());
    auto* l = GTK_CONSTRAINT_TARGET(lamp.gobj());
    using A = GtkConstraintAttribute;
    const int required = GTK_CONSTRAINT_STRENGTH_REQUIRED;
    // target attribute relation source attribute constant; a null target or source is the tile.
    struct Row {
        GtkConstraintTarget* target;
        A attribute;
        GtkConstraintRelation relation;
        GtkConstraintTarget* source;
        A sourceAttribute;
        double constant;
    };
    const A none = GTK_CONSTRAINT_ATTRIBUTE_NONE;
    // START and END follow the text direction. In a tile 200 wide the lamp spans 176 to 186 and
    // the title 14 to 168 from the leading edge, the same 154 that titleInsets gives. The last row
    // is an upper limit, so spare height stays below the sub text.
    const Row rows[] = {
        {nullptr, GTK_CONSTRAINT_ATTRIBUTE_HEIGHT, GTK_CONSTRAINT_RELATION_GE, nullptr, none,
         minHeight},
        {l, GTK_CONSTRAINT_ATTRIBUTE_WIDTH, GTK_CONSTRAINT_RELATION_EQ, nullptr, none, lampSize},
        {l, GTK_CONSTRAINT_ATTRIBUTE_HEIGHT, GTK_CONSTRAINT_RELATION_EQ, nullptr, none, lampSize},
        {l, GTK_CONSTRAINT_ATTRIBUTE_TOP, GTK_CONSTRAINT_RELATION_EQ, nullptr,
         GTK_CONSTRAINT_ATTRIBUTE_TOP, inset},
        {l, GTK_CONSTRAINT_ATTRIBUTE_END, GTK_CONSTRAINT_RELATION_EQ, nullptr,
         GTK_CONSTRAINT_ATTRIBUTE_END, -inset},
        {t, GTK_CONSTRAINT_ATTRIBUTE_TOP, GTK_CONSTRAINT_RELATION_EQ, nullptr,
         GTK_CONSTRAINT_ATTRIBUTE_TOP, inset},
        {t, GTK_CONSTRAINT_ATTRIBUTE_START, GTK_CONSTRAINT_RELATION_EQ, nullptr,
         GTK_CONSTRAINT_ATTRIBUTE_START, inset},
        {t, GTK_CONSTRAINT_ATTRIBUTE_END, GTK_CONSTRAINT_RELATION_EQ, l,
         GTK_CONSTRAINT_ATTRIBUTE_START, -titleToLamp},
        {s, GTK_CONSTRAINT_ATTRIBUTE_TOP, GTK_CONSTRAINT_RELATION_EQ, t,
         GTK_CONSTRAINT_ATTRIBUTE_BOTTOM, titleToSub},
        {s, GTK_CONSTRAINT_ATTRIBUTE_START, GTK_CONSTRAINT_RELATION_EQ, nullptr,
         GTK_CONSTRAINT_ATTRIBUTE_START, inset},
        {s, GTK_CONSTRAINT_ATTRIBUTE_END, GTK_CONSTRAINT_RELATION_EQ, nullptr,
         GTK_CONSTRAINT_ATTRIBUTE_END, -inset},
        {s, GTK_CONSTRAINT_ATTRIBUTE_BOTTOM, GTK_CONSTRAINT_RELATION_LE, nullptr,
         GTK_CONSTRAINT_ATTRIBUTE_BOTTOM, -inset},
    };
    for (const Row& r : rows) {
        // A row without a source attribute is a fixed number; the others follow an edge with
        // factor 1.
        GtkConstraint* c = r.sourceAttribute == none
                               ? gtk_constraint_new_constant(r.target, r.attribute, r.relation,
                                                             r.constant, required)
                               : gtk_constraint_new(r.target, r.attribute, r.relation, r.source,
                                                    r.sourceAttribute, 1.0, r.constant, required);
        gtk_constraint_layout_add_constraint(layout, c); // takes the reference
    }
}

void ModeTile::addGestures() {
    auto click = Gtk::GestureClick::create();
    click->set_button(GDK_BUTTON_PRIMARY);
    click->signal_pressed().connect([this](int, double, double) { setHighlighted(true); });
    click->signal_released().connect([this](int, double x, double y) {
        setHighlighted(false);
        // The press may have ended outside the tile, in which case it does nothing.
        if (contains(x, y) && onActivate)
            onActivate();
    });
    // Moving away or losing the press ends it without activating.
    click->signal_stopped().connect([this] { setHighlighted(false); });
    click->signal_cancel().connect([this](Gdk::EventSequence*) { setHighlighted(false); });
    add_controller(click);

    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint key, guint, Gdk::ModifierType) {
            // Other keys return false and travel on, so that Tab still moves the focus.
            if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_space)
                return false;
            if (onActivate)
                onActivate();
            return true;
        },
        false);
    add_controller(keys);

    // Offered on the accessibility bus as the tile's action, for switch and voice control.
    auto actions = Gio::SimpleActionGroup::create();
    actions->add_action("activate", [this] {
        if (onActivate)
            onActivate();
    });
    insert_action_group("tile", actions);
}

void ModeTile::set(const std::string& titleText, const std::string& subText) {
    title.set_text(titleText);
    sub.set_text(subText);
    // The label is given to the tile itself, since it is the tile that takes the focus.
    gtk_accessible_update_property(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   tileAccessibleLabel(titleText, subText).c_str(), -1);
}

void ModeTile::paint() {
    if (on)
        add_css_class("qm-on");
    else
        remove_css_class("qm-on");
    gtk_accessible_update_state(GTK_ACCESSIBLE(gobj()), GTK_ACCESSIBLE_STATE_SELECTED,
                                on ? TRUE : FALSE, GTK_ACCESSIBLE_STATE_CHECKED,
                                on ? GTK_ACCESSIBLE_TRISTATE_TRUE : GTK_ACCESSIBLE_TRISTATE_FALSE,
                                -1);
}

void ModeTile::setHighlighted(bool highlighted) {
    highlighted_ = highlighted;
    set_opacity(highlighted ? 0.7 : 1.0);
}

} // namespace qm
