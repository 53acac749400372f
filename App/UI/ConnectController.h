#pragma once
// The connect screen, shown whenever the app is not connected: the three mode tiles, what
// the app is doing or why it failed, and in pc mode the computers found, the typed address
// and the QR scanner, which it shows over itself. Main thread only.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "AppModel.h"
#include "ColumnBin.h"
#include "ModeTile.h"
#include "Platform.h"
#include "ProblemPanels.h"

namespace qm {

class ScannerController;

class ConnectController : public std::enable_shared_from_this<ConnectController> {
public:
    ConnectController(Platform& platform, std::shared_ptr<AppModel> model);
    ~ConnectController();

    // The screen's root widget, built on first use ("view loaded").
    Gtk::Widget& widget();
    // Refreshes the screen from the model in place; nothing before the widget is built.
    void render();

    // The button factory of this screen and its problem panels.
    Gtk::Button& button(const std::string& title, bool filled, std::function<void()> action);

    void pickDirect();
    void pickPC();
    void pickDemo();
    void retry();
    void connectTyped();
    void pickFound(int tag);
    // Opens the QR scanner over this screen.
    void scan();

    // Append the failure explanations of direct and pc mode to statusBox.
    void directProblem();
    void pcProblem();

    // The scanner shown over this screen now, if any.
    std::shared_ptr<ScannerController> presented() const { return presented_; }

    // The screen's parts (created with the screen, set up when the widget is built).
    Gtk::ScrolledWindow scroll;
    ColumnBin column;
    Gtk::Box stack{Gtk::Orientation::VERTICAL};
    ModeTile directTile;
    ModeTile pcTile;
    ModeTile demoTile;
    Gtk::Box tiles{Gtk::Orientation::HORIZONTAL};
    Gtk::Box statusBox{Gtk::Orientation::VERTICAL};
    Gtk::Box pcBox{Gtk::Orientation::VERTICAL};
    Gtk::Box foundBox{Gtk::Orientation::VERTICAL};
    Gtk::Entry field;

    // How long showing and hiding the scanner takes.
    static constexpr unsigned transitionMs = 250;

private:
    void build();
    void applyColumnWidth(int width);
    void endEditing(Gtk::Widget& next);
    // The window's focus where it is on this screen, else null.
    Gtk::Widget* focused();
    // The status box's first label: the status, or the panel's title.
    Gtk::Label* headline();
    // What a change of phase shows, once: the status box's first text; nothing when the phase
    // has not changed since the last render.
    std::optional<std::string> phaseNews(Phase::Kind kind);
    // Tells `news` to a screen reader, if not told yet: as the description of `control`, which
    // has the keyboard, or through the headline, of one about to take it.
    void tell(std::optional<std::string>& news, Gtk::Widget& control);
    void tellOnFocus(std::optional<std::string>& news, Gtk::Widget& control);
    void appendPanel(const connect::Panel& panel);
    void act(connect::Action action);
    void present(std::shared_ptr<ScannerController> scanner);
    void dismissPresented(std::function<void()> completion);
    void transitionSettled();

    Platform& platform_;
    std::shared_ptr<AppModel> model_;
    Gtk::Stack root_;
    bool built_ = false;
    Gtk::Button* connectButton_ = nullptr;
    Gtk::Button* scanButton_ = nullptr;
    std::optional<std::pair<Phase::Kind, std::string>> announced_;
    // The control whose description tells the last change of phase (a weak reference).
    GWeakRef describedByPhase_{};
    std::shared_ptr<ScannerController> presented_;
    std::function<void()> afterTransition_;
    sigc::connection idle_;
};

} // namespace qm
