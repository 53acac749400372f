#pragma once
// The options of `quillmere`: registered with the application, which parses them (and
// forwards them from a second start to the running program), and read once beforehand,
// where --help and --version are answered and a bad command line is explained with status 2
// instead of GLib's 1, all before anything needs a display.
#include <glibmm/variantdict.h>
#include <gtkmm/application.h>

#include <optional>
#include <string>

#include "AppDelegate.h"

namespace qm::CommandLine {

inline constexpr int badArguments = 2;

void addOptions(Gtk::Application& application);
struct Check {
    // What is wrong with the arguments; nothing when the application will accept them.
    std::optional<std::string> problem;
    bool version = false;
};
// Prints the help and exits 0 when it is asked for.
Check check(int argc, char** argv);
// The choices in a parsed option dictionary (this start's own, or one forwarded by a second
// start to the running program).
LaunchOptions launchOptions(const Glib::RefPtr<Glib::VariantDict>& options);

} // namespace qm::CommandLine
