#include "ConnectController.h"

#include <glib.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/label.h>
#include <gtkmm/root.h>
#include <gtkmm/spinner.h>

#include "ConnectDecisions.h"
#include "EmbeddedEngine.h"
#include "ScannerController.h"

namespace qm {

namespace {

constexpr int filledHeight = 52;
constexpr int plainHeight = 44;
constexpr int ringSize = 34;
// A found computer's button keeps its place in the list, plus one, under this key.
constexpr const char* foundTagKey = "qm-found-tag";

// Longer texts are cut, with an ellipsis: nobody reads past this on a connect screen, and
// wrapping kilobytes without a break point stalls the layout for seconds.
constexpr Glib::ustring::size_type longestShown = 400;

// Texts from the network, the settings or the user may hold anything: shown as plain text,
// with what is not UTF-8 replaced, never as markup.
Glib::ustring shown(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    Glib::ustring result(valid);
    g_free(valid);
    if (result.size() > longestShown)
        result = result.substr(0, longestShown) + "\u2026";
    return result;
}

Gtk::Label& label(const std::string& text, const char* cssClass) {
    auto* l = Gtk::make_managed<Gtk::Label>(shown(text));
    l->set_wrap(true);
    l->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    l->set_xalign(0);
    l->set_halign(Gtk::Align::FILL);
    l->add_css_class(cssClass);
    return *l;
}

// Whether the window's focus is on `box` or inside it.
bool focusIn(Gtk::Widget& box) {
    auto* root = box.get_root();
    Gtk::Widget* focus = root ? root->get_focus() : nullptr;
    return focus && (focus == &box || focus->is_ancestor(box));
}

// The first button of `box`'s own children: on a panel the Retry, where it has one.
Gtk::Widget* firstButton(Gtk::Box& box) {
    for (Gtk::Widget* child = box.get_first_child(); child; child = child->get_next_sibling())
        if (dynamic_cast<Gtk::Button*>(child))
            return child;
    return nullptr;
}

void removeAll(Gtk::Box& box) {
    while (Gtk::Widget* child = box.get_first_child())
        box.remove(*child);
}

const char* cssClass(connect::LineStyle style) {
    switch (style) {
    case connect::LineStyle::directTitle:
        return "qm-direct-title";
    case connect::LineStyle::pcTitle:
        return "qm-pc-title";
    case connect::LineStyle::status:
        return "qm-status";
    case connect::LineStyle::advice:
        return "qm-advice";
    case connect::LineStyle::summary:
        return "qm-summary";
    case connect::LineStyle::smallPrint:
        break;
    }
    return "qm-small-print";
}

} // namespace

ConnectController::ConnectController(Platform& platform, std::shared_ptr<AppModel> model)
    : platform_(platform), model_(std::move(model)) {}

ConnectController::~ConnectController() {
    idle_.disconnect();
    column.unsetChild(); // the column goes after the stack it holds
    if (presented_)
        presented_->viewWillDisappear();
    g_weak_ref_clear(&describedByPhase_);
}

Gtk::Widget& ConnectController::widget() {
    if (!built_) {
        built_ = true;
        build();
        render();
    }
    return root_;
}

void ConnectController::build() {
    root_.add_css_class("qm-screen");
    root_.set_transition_duration(transitionMs);
    root_.property_transition_running().signal_changed().connect([this] { transitionSettled(); });

    scroll.add_css_class("qm-connect");
    scroll.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroll.set_hexpand(true);
    scroll.set_vexpand(true);
    scroll.set_child(column);
    column.setChild(stack);
    column.onColumnWidth = [this](int width) { applyColumnWidth(width); };
    stack.set_spacing(18);
    stack.set_margin_top(28);
    stack.set_margin_bottom(28);

    auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    auto* ring = Gtk::make_managed<Gtk::Box>();
    ring->add_css_class("qm-logo-ring");
    ring->set_size_request(ringSize, ringSize);
    ring->set_valign(Gtk::Align::CENTER);
    auto& title = label(connect::text::title, "qm-title");
    title.set_valign(Gtk::Align::CENTER);
    title.set_hexpand(true);
    header->append(*ring);
    header->append(title);
    stack.append(*header);

    directTile.set(connect::text::directTitle, connect::directSubtitle(platform_.device.system()));
    pcTile.set(connect::text::pcTitle, connect::text::pcSub);
    demoTile.set(connect::text::demoTitle, connect::text::demoSub);
    directTile.onActivate = [this] { pickDirect(); };
    pcTile.onActivate = [this] { pickPC(); };
    demoTile.onActivate = [this] { pickDemo(); };
    tiles.set_spacing(12);
    tiles.set_homogeneous(true);
    for (ModeTile* tile : {&directTile, &pcTile, &demoTile}) {
        tile->set_hexpand(true);
        tiles.append(*tile);
    }
    stack.append(tiles);

    statusBox.set_spacing(12);
    stack.append(statusBox);

    pcBox.set_spacing(10);
    foundBox.set_spacing(6);
    pcBox.append(foundBox);
    Gtk::Label& byHand = label(connect::text::byHand, "qm-heading");
    pcBox.append(byHand);

    field.add_css_class("qm-field");
    field.set_placeholder_text(connect::text::placeholder);
    // Named by the heading above it; the example address is its description.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(field.gobj()),
                                   GTK_ACCESSIBLE_RELATION_LABELLED_BY, byHand.gobj(), nullptr, -1);
    gtk_accessible_update_property(GTK_ACCESSIBLE(field.gobj()),
                                   GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, connect::text::placeholder,
                                   -1);
    field.set_input_purpose(Gtk::InputPurpose::URL);
    field.set_input_hints(Gtk::InputHints::NO_SPELLCHECK | Gtk::InputHints::NO_EMOJI);
    field.set_size_request(-1, plainHeight);
    field.set_hexpand(true);
    field.signal_activate().connect([this] { connectTyped(); });
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
    row->append(field);
    connectButton_ = &button(connect::text::connectButton, false, [this] { connectTyped(); });
    connectButton_->set_hexpand(false);
    connectButton_->set_valign(Gtk::Align::START);
    row->append(*connectButton_);
    pcBox.append(*row);
    scanButton_ = &button(connect::text::scanButton, false, [this] { scan(); });
    pcBox.append(*scanButton_);
    pcBox.append(label(connect::text::scanHint, "qm-hint"));
    stack.append(pcBox);

    // A stack's pages are in the accessible tree, named by their titles (else by their class).
    root_.add(scroll, "connect", connect::text::title);
    root_.set_visible_child(scroll);
}

void ConnectController::applyColumnWidth(int width) {
    auto axis =
        connect::tilesStacked(width) ? Gtk::Orientation::VERTICAL : Gtk::Orientation::HORIZONTAL;
    if (tiles.get_orientation() != axis)
        tiles.set_orientation(axis);
}

Gtk::Button& ConnectController::button(const std::string& title, bool filled,
                                       std::function<void()> action) {
    auto* b = Gtk::make_managed<Gtk::Button>();
    auto& text = label(title, filled ? "qm-filled-title" : "qm-plain-title");
    text.set_xalign(0.5);
    text.set_justify(Gtk::Justification::CENTER);
    b->set_child(text);
    // A screen reader names a button by its own label only, not by a label inside it.
    gtk_accessible_update_property(GTK_ACCESSIBLE(b->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   shown(title).c_str(), -1);
    b->add_css_class("qm-button");
    if (filled)
        b->add_css_class("qm-filled");
    b->set_size_request(-1, filled ? filledHeight : plainHeight);
    b->signal_clicked().connect(std::move(action));
    return *b;
}

void ConnectController::render() {
    if (!built_)
        return;
    const AppModel& model = *model_;
    for (auto [tile, mode] : {std::pair{&directTile, Mode::direct}, std::pair{&pcTile, Mode::pc},
                              std::pair{&demoTile, Mode::demo}}) {
        tile->on = connect::tileOn(mode, model.mode());
        tile->paint();
    }

    // The keyboard's place in the status box (its Retry, or the status while an attempt
    // runs) survives the rebuild: GTK would move it on to the field, where the next Return
    // submits the address.
    const bool statusFocused = focusIn(statusBox);
    removeAll(statusBox);
    Gtk::Widget* keyboardHome = nullptr;
    const auto content = connect::statusContent(model.phase().kind(), model.mode());
    gtk_accessible_update_state(GTK_ACCESSIBLE(statusBox.gobj()), GTK_ACCESSIBLE_STATE_BUSY,
                                content == connect::StatusContent::spinnerAndStatus, -1);
    switch (content) {
    case connect::StatusContent::spinnerAndStatus: {
        auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
        row->add_css_class("qm-status-row");
        row->set_focusable(true);
        gtk_accessible_update_property(GTK_ACCESSIBLE(row->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       shown(model.status()).c_str(), -1);
        keyboardHome = row;
        auto* spinner = Gtk::make_managed<Gtk::Spinner>();
        // The status box says that it is busy; the spinner itself is left out of the tree.
        spinner->property_accessible_role() = Gtk::Accessible::Role::NONE;
        spinner->add_css_class("qm-spinner");
        spinner->set_size_request(20, 20);
        spinner->set_valign(Gtk::Align::CENTER);
        spinner->start();
        auto& status = label(model.status(), "qm-status");
        status.set_valign(Gtk::Align::CENTER);
        status.set_hexpand(true);
        row->append(*spinner);
        row->append(status);
        statusBox.append(*row);
        break;
    }
    case connect::StatusContent::demoFailure:
        statusBox.append(label(model.status(), "qm-status-failed"));
        statusBox.append(button(connect::text::demoAgain, true, [this] { retry(); }));
        break;
    case connect::StatusContent::directProblem:
        directProblem();
        break;
    case connect::StatusContent::pcProblem:
        pcProblem();
        break;
    }
    // What a screen reader is told of a change of phase goes to the control that has the
    // keyboard once this render is done, before it takes it where it moves.
    std::optional<std::string> news = phaseNews(model.phase().kind());
    if (statusFocused) {
        if (!keyboardHome)
            keyboardHome = firstButton(statusBox);
        if (keyboardHome) {
            tellOnFocus(news, *keyboardHome);
            keyboardHome->grab_focus();
        }
    }

    pcBox.set_visible(connect::pcSectionShown(model.mode()));

    // A button of the list that had the keyboard gives it to its successor of the same place.
    std::optional<int> focusedTag;
    for (Gtk::Widget* f = focused(); f && !focusedTag; f = f->get_parent())
        if (f->get_parent() == &foundBox && f->get_data(foundTagKey))
            focusedTag = GPOINTER_TO_INT(f->get_data(foundTagKey)) - 1;
    removeAll(foundBox);
    auto list = connect::foundList(model.found());
    if (list.heading)
        foundBox.append(label(*list.heading, "qm-heading"));
    for (const auto& entry : list.buttons) {
        Gtk::Button& b = button(entry.title, false, [this, tag = entry.tag] { pickFound(tag); });
        if (auto* text = dynamic_cast<Gtk::Label*>(b.get_child())) {
            text->set_xalign(0);
            text->set_justify(Gtk::Justification::LEFT);
        }
        b.set_data(foundTagKey, GINT_TO_POINTER(entry.tag + 1));
        foundBox.append(b);
        if (focusedTag == entry.tag) {
            tellOnFocus(news, b);
            b.grab_focus();
        }
    }
    foundBox.set_visible(list.heading.has_value());
    if (Gtk::Widget* focus = focused())
        tell(news, *focus);
}

Gtk::Widget* ConnectController::focused() {
    auto* window = root_.get_root();
    Gtk::Widget* focus = window ? window->get_focus() : nullptr;
    return focus && focus->is_ancestor(root_) ? focus : nullptr;
}

Gtk::Label* ConnectController::headline() {
    // The status box's first text: the status, or the panel's title.
    for (Gtk::Widget* w = statusBox.get_first_child(); w;) {
        if (auto* l = dynamic_cast<Gtk::Label*>(w))
            return l;
        w = w->get_first_child() ? w->get_first_child() : w->get_next_sibling();
    }
    return nullptr;
}

std::optional<std::string> ConnectController::phaseNews(Phase::Kind kind) {
    Gtk::Label* label = headline();
    std::string headline = label ? std::string(label->get_text()) : std::string();
    if (announced_ && announced_->first == kind && announced_->second == headline)
        return std::nullopt;
    announced_ = std::pair(kind, headline);
    // The control that told the last change no longer does.
    if (auto* before = static_cast<GtkWidget*>(g_weak_ref_get(&describedByPhase_))) {
        gtk_accessible_reset_property(GTK_ACCESSIBLE(before), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
        g_object_unref(before);
    }
    g_weak_ref_set(&describedByPhase_, nullptr);
    return headline;
}

void ConnectController::tellOnFocus(std::optional<std::string>& news, Gtk::Widget& control) {
    // A control made in this render: described by the headline before it takes the keyboard, a
    // screen reader says it as it says the control, and hears of no change to say again.
    Gtk::Label* label = headline();
    if (!news || !label || &control == &field || &control == statusBox.get_first_child())
        return;
    gtk_accessible_update_relation(GTK_ACCESSIBLE(control.gobj()),
                                   GTK_ACCESSIBLE_RELATION_DESCRIBED_BY, label->gobj(), nullptr,
                                   -1);
    news.reset();
}

void ConnectController::tell(std::optional<std::string>& news, Gtk::Widget& control) {
    // GTK here has no announcement of its own, and a screen reader speaks the description of
    // the control that takes the keyboard, or a change of it where it has it already. Not in
    // the field, where one types, nor on the status line, which says it by its name.
    if (!news || &control == &field || &control == statusBox.get_first_child())
        return;
    gtk_accessible_update_property(GTK_ACCESSIBLE(control.gobj()),
                                   GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, news->c_str(), -1);
    g_weak_ref_set(&describedByPhase_, control.gobj());
    news.reset();
}

void ConnectController::directProblem() {
    const AppModel& model = *model_;
    Platform& platform = platform_;
    appendPanel(connect::directProblem({
        model.status(),
        model.lastError(),
        platform.device.word(),
        platform.device.system(),
        [&platform] {
            return EmbeddedEngine::inThisBuild(platform) && EmbeddedEngine::loaded(platform);
        },
    }));
}

void ConnectController::pcProblem() {
    const AppModel& model = *model_;
    appendPanel(connect::pcProblem({model.status(), model.lastAddress(), model.lastError(),
                                    platform_.device.word(), platform_.device.system()}));
}

void ConnectController::appendPanel(const connect::Panel& panel) {
    for (const auto& item : panel) {
        if (const auto* line = std::get_if<connect::PanelLine>(&item)) {
            statusBox.append(label(line->text, cssClass(line->style)));
            continue;
        }
        const auto& b = std::get<connect::PanelButton>(item);
        statusBox.append(button(b.title, b.filled, [this, action = b.action] { act(action); }));
    }
}

void ConnectController::act(connect::Action action) {
    switch (action) {
    case connect::Action::pickPC:
        pickPC();
        break;
    case connect::Action::pickDemo:
        pickDemo();
        break;
    case connect::Action::retry:
        retry();
        break;
    }
}

void ConnectController::endEditing(Gtk::Widget& next) {
    // Editing ends as the keyboard moves on to the control that acted or shows the result.
    if (root_.get_root())
        next.grab_focus();
}

void ConnectController::pickDirect() {
    endEditing(directTile);
    model_->setMode(Mode::direct);
}

void ConnectController::pickPC() {
    endEditing(pcTile);
    model_->setMode(Mode::pc);
}

void ConnectController::pickDemo() {
    endEditing(demoTile);
    model_->setMode(Mode::demo);
}

void ConnectController::retry() {
    model_->connect();
}

void ConnectController::connectTyped() {
    std::string text = field.get_text();
    endEditing(*connectButton_);
    model_->use(text);
}

void ConnectController::pickFound(int tag) {
    if (auto address = connect::foundAddress(model_->found(), tag))
        model_->use(*address);
}

void ConnectController::scan() {
    if (presented_)
        return;
    auto scanner = std::make_shared<ScannerController>(platform_);
    std::weak_ptr<ConnectController> weak = weak_from_this();
    scanner->onCode = [weak](const std::string& code) {
        if (auto self = weak.lock())
            self->model_->use(code);
    };
    present(std::move(scanner));
}

void ConnectController::present(std::shared_ptr<ScannerController> scanner) {
    presented_ = scanner;
    std::weak_ptr<ConnectController> weak = weak_from_this();
    scanner->dismiss = [weak](std::function<void()> completion) {
        if (auto self = weak.lock())
            self->dismissPresented(std::move(completion));
    };
    root_.add(scanner->widget(), "scanner", connect::text::scanButton);
    root_.set_transition_type(Gtk::StackTransitionType::SLIDE_UP);
    afterTransition_ = nullptr;
    root_.set_visible_child("scanner");
    scanner->cancel.grab_focus();
}

void ConnectController::dismissPresented(std::function<void()> completion) {
    if (!presented_ || root_.get_visible_child_name() != "scanner")
        return;
    presented_->viewWillDisappear();
    afterTransition_ = [this, completion = std::move(completion)] {
        auto scanner = std::move(presented_);
        root_.remove(scanner->widget());
        scanner.reset();
        if (completion)
            completion();
    };
    root_.set_transition_type(Gtk::StackTransitionType::SLIDE_DOWN);
    root_.set_visible_child(scroll);
    scanButton_->grab_focus();
    // Without a running transition (the screen not shown, or animations off) the dismissal
    // has finished at once; the completion still runs after this call has returned.
    if (!root_.get_transition_running())
        idle_ = Glib::signal_idle().connect([this] {
            transitionSettled();
            return false;
        });
}

void ConnectController::transitionSettled() {
    if (root_.get_transition_running() || !afterTransition_)
        return;
    auto finish = std::move(afterTransition_);
    afterTransition_ = nullptr;
    finish();
}

} // namespace qm
