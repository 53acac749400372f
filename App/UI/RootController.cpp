/*
 * Keeps the screen in the window in step with the model's phase. Once widget() has built the box,
 * each model change runs render(), which either refreshes or keeps the current screen or hands a
 * new one to show(), the one place where screens are swapped. Web screens report back through
 * callbacks into the model, whose changes lead to render() again.
 */
#include "RootController.h"

namespace qm {
namespace {

Gtk::Widget* viewOf(const std::monostate&) {
    return nullptr;
}
template <typename Controller> Gtk::Widget* viewOf(const std::shared_ptr<Controller>& screen) {
    return &screen->widget();
}

} // namespace

std::shared_ptr<RootController> RootController::make(Platform& platform) {
    return std::shared_ptr<RootController>(new RootController(platform));
}

// No listener is set here: weak_from_this() is still empty during construction, so widget() does
// it.
RootController::RootController(Platform& platform)
    : model(AppModel::make(platform)), platform_(platform) {}

RootController::~RootController() {
    close();
}

Gtk::Widget& RootController::widget() {
    if (view_)
        return *view_;
    view_ = std::make_unique<Gtk::Box>(Gtk::Orientation::VERTICAL);
    view_->add_css_class("qm-screen");
    view_->set_hexpand(true);
    view_->set_vexpand(true);
    // A weak pointer, since this object owns the model that stores the callback; a shared one
    // would be a cycle that keeps both alive.
    model->onChange = [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->render();
    };
    // Drawn before connect(), so that a screen is already in place when the attempt changes the
    // phase.
    render();
    startWebEarly();
    model->connect();
    return *view_;
}

void RootController::startWebEarly(WebController::EarlyView view) {
    if (startedEarly_)
        return;
    // Stays set after the view is used or dropped, so at most one early view is ever taken or
    // started.
    startedEarly_ = true;
    earlyView_ = view ? std::move(view) : WebController::startEarly(platform_.bundle);
}

ConnectController* RootController::connectScreen() const {
    auto* screen = std::get_if<std::shared_ptr<ConnectController>>(&current_);
    return screen ? screen->get() : nullptr;
}

WebController* RootController::webScreen() const {
    auto* screen = std::get_if<std::shared_ptr<WebController>>(&current_);
    return screen ? screen->get() : nullptr;
}

void RootController::close() {
    // The listener goes first, so that nothing the closing screen triggers can render a new one.
    // Calling close() again finds nothing left to do, which matters because the destructor calls
    // it too.
    model->onChange = nullptr;
    earlyView_.reset();
    show(std::monostate{});
}

void RootController::render() {
    const Phase& phase = model->phase();
    if (!phase.isConnected()) {
        if (phase.kind() == Phase::Kind::unreachable)
            earlyView_.reset();
        // An existing connect screen is updated in place rather than replaced.
        if (auto* screen = connectScreen()) {
            screen->render();
            return;
        }
        show(std::make_shared<ConnectController>(platform_, model));
        return;
    }
    const Url& url = *phase.url();
    const bool direct = model->mode() == Mode::direct;
    // Both must match: the same URL in the other mode still gets a new web screen.
    if (auto* screen = webScreen(); screen && screen->url() == url && screen->direct() == direct)
        return; // the page is not reloaded
    std::weak_ptr<RootController> weak = weak_from_this();
    auto onLost = [weak] {
        if (auto self = weak.lock())
            self->model->lost();
    };
    auto onMode = [weak](Mode mode) {
        if (auto self = weak.lock())
            self->model->setMode(mode);
    };
    auto screen = std::make_shared<WebController>(platform_, url, direct, onLost, onMode);
    if (earlyView_)
        screen->adopt(std::move(earlyView_));
    show(std::move(screen));
}

void RootController::show(Screen child) {
    // Kept until the end of this call: the old screen may be the caller of a callback.
    Screen old = std::move(current_);
    // Emptied before the old screen closes, so a callback during close() finds connectScreen() and
    // webScreen() null rather than a screen on its way out.
    current_ = std::monostate{};
    if (auto* web = std::get_if<std::shared_ptr<WebController>>(&old))
        (*web)->close();
    // The view is removed only if it really sits in our box; view_ is null when close() comes
    // before widget().
    if (Gtk::Widget* oldView = std::visit([](auto& s) { return viewOf(s); }, old);
        oldView && view_ && oldView->get_parent() == view_.get())
        view_->remove(*oldView);
    current_ = std::move(child);
    if (Gtk::Widget* view = std::visit([](auto& s) { return viewOf(s); }, current_)) {
        view->set_hexpand(true);
        view->set_vexpand(true);
        if (view_)
            view_->append(*view);
    }
    // Runs after the new view is appended, and not when close() merely empties the window.
    if (didShow && !std::holds_alternative<std::monostate>(current_))
        didShow();
}

} // namespace qm
