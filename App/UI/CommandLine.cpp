/*
 * Describes the command line in one table and reads it by two routes. The check parses a copy of
 * the arguments into local variables and adds rules GLib's parser does not know: which modes
 * exist, and when an address may go with one. The application parses the same table into its
 * option dictionary, from which the launch options are then read. That second reading reports no
 * problem, so a bad combination is caught in the check alone.
 */
#include "CommandLine.h"

#include <glib.h>

#include <vector>

namespace qm::CommandLine {
namespace {

// One table for both: the application parses into its option dictionary (no storage
// here), the check into storage of its own.
std::vector<GOptionEntry> entries() {
    // check() attaches its storage by row number, so the first four rows must keep this order. The
    // row with the null name ends the table for GLib.
    return {
        {"mode", 0, 0, G_OPTION_ARG_STRING, nullptr,
         "Connect in this mode, and keep it as the chosen one", "direct|pc|demo"},
        {"fullscreen", 0, 0, G_OPTION_ARG_NONE, nullptr,
         "Start full screen (F11 switches back and forth)", nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, nullptr, "Print the version and quit", nullptr},
        // Taken as bytes, not in the locale's encoding: an address of any text reaches the app.
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, nullptr,
         "Address of the Quillmere computer, tried in pc mode as if typed", "[ADDRESS]"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
}

constexpr const char* summary =
    "Mixes on a digital desk from this screen: finds or starts the mixing server and shows its\n"
    "mixing page. ADDRESS (host or host:port) is tried as if typed on the connect screen, in\n"
    "pc mode (through the Quillmere computer).";

} // namespace

void addOptions(Gtk::Application& application) {
    auto table = entries();
    // Rows without storage land in the option dictionary under their long names, the keys
    // launchOptions() looks up.
    g_application_add_main_option_entries(G_APPLICATION(application.gobj()), table.data());
    g_application_set_option_context_summary(G_APPLICATION(application.gobj()), summary);
}

Check check(int argc, char** argv) {
    gchar* mode = nullptr;
    gboolean fullscreen = FALSE;
    gboolean version = FALSE;
    gchar** remaining = nullptr;
    auto table = entries();
    table[0].arg_data = &mode;
    table[1].arg_data = &fullscreen;
    table[2].arg_data = &version;
    table[3].arg_data = &remaining;

    GOptionContext* context = g_option_context_new(nullptr);
    g_option_context_set_summary(context, summary);
    g_option_context_add_main_entries(context, table.data(), nullptr);
    // Parsing takes the options it recognises out of the array it is given; on a copy of the
    // pointers, the caller's argv stays whole.
    std::vector<gchar*> copy(argv, argv + argc);
    gchar** args = copy.data();
    int count = static_cast<int>(copy.size());
    GError* error = nullptr;
    Check result;
    if (!g_option_context_parse(context, &count, &args, &error)) {
        result.problem = error->message;
        g_error_free(error);
    } else if (mode && !modeFromRawValue(mode)) {
        result.problem = std::string("unknown mode “") + mode + "”: use direct, pc or demo";
    } else if (remaining && remaining[0] && remaining[1]) {
        result.problem = "one ADDRESS at most";
    } else if (remaining && remaining[0] && mode && modeFromRawValue(mode) != Mode::pc) {
        // An address alone passes, as does one with --mode pc; with --mode demo it ends here.
        result.problem = std::string("an ADDRESS is a Quillmere computer's, reached in pc mode, "
                                     "not with --mode ") +
                         mode;
    }
    // Set beside a problem too: --version with two addresses gives both, and the caller chooses
    // which counts.
    result.version = version;
    g_option_context_free(context);
    g_free(mode);
    g_strfreev(remaining);
    return result;
}

// A lookup fails on a missing key and on another type alike, so the types read here must match
// what GLib stores: string, boolean, array of byte strings.
LaunchOptions launchOptions(const Glib::RefPtr<Glib::VariantDict>& options) {
    LaunchOptions launch;
    Glib::ustring mode;
    if (options->lookup_value("mode", mode))
        launch.mode = modeFromRawValue(mode);
    bool fullscreen = false;
    launch.fullscreen = options->lookup_value("fullscreen", fullscreen) && fullscreen;
    std::vector<std::string> remaining;
    if (options->lookup_value(G_OPTION_REMAINING, remaining) && !remaining.empty()) {
        // The model takes text: bytes that are not UTF-8 are replaced, never passed on raw.
        gchar* text = g_utf8_make_valid(remaining.front().c_str(), -1);
        launch.address = text;
        g_free(text);
    }
    return launch;
}

} // namespace qm::CommandLine
