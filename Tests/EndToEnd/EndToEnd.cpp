/*
 * Runs the built program and its helper tools as child processes on a virtual X display, with a
 * temporary home folder, and reads back what they leave in files. Children inherit this process's
 * environment, so the methods that launch the program or a tool on its display call
 * setEnvironment() first. Buses therefore have to be set up before start(), because their
 * addresses are passed on at launch. Waiting is done by polling in waitUntil(), which keeps the
 * GLib main context turning so that servers living in the test process can answer meanwhile.
 */
#include "EndToEnd.h"

#include <cairo.h>
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace qm::endtoend {
namespace {

// A file that cannot be opened reads as an empty string, just like an empty one, so callers can
// poll an output file before its writer has created it.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

VirtualDisplay::VirtualDisplay(ScreenSize size, bool windowManager) {
    std::string out = folder_.path() + "/display";
    std::string screen = std::to_string(size.width) + "x" + std::to_string(size.height) + "x24";
    // With -displayfd 1 the server picks a free display and prints its number to standard output,
    // which goes to `out`. -noreset keeps the server from resetting whenever its last client
    // leaves, as happens between one short-lived tool and the next.
    server_ = std::make_unique<mainloop::ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten",
                                 "tcp", "-noreset"},
        out);
    // Xvfb writes the display number once it accepts clients.
    waitUntil([&] { return !contents(out).empty(); }, 20);
    std::string number = contents(out);
    // "99\n" becomes "99" and the name ":99". If there is nothing but blanks, npos + 1 wraps to 0
    // and the whole string is erased, leaving the name empty, which start() reports as a failure.
    number.erase(number.find_last_not_of(" \n") + 1);
    if (!number.empty())
        name_ = ":" + number;
    if (!windowManager || name_.empty())
        return;
    // The window manager and xprop find the display through the inherited variable, and start()
    // calls setEnvironment() only after this constructor has returned.
    setenv("DISPLAY", name_.c_str(), 1);
    windowManager_ = std::make_unique<mainloop::ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable"}, folder_.path() + "/wm.out",
        folder_.path() + "/wm.err");
    // Once it manages the screen, the root window names it.
    waitUntil(
        [&] {
            return runToEnd(
                       {"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"}) == 0;
        },
        20);
}

// The program goes first, while the buses it is connected to still run, then the accessibility
// bus, then the session bus that carries it. Each may be absent, as a test starts only what it
// needs.
void EndToEndTest::TearDown() {
    if (app_)
        app_->stop();
    app_.reset();
    // Its own bus and registry end with it.
    accessibility_.reset();
    if (bus_)
        bus_->stop();
}

std::string EndToEndTest::settingsPath() const {
    return home.path() + "/.config/quillmere/settings.ini";
}

void EndToEndTest::writeSettings(const std::string& text) const {
    home.addFile(".config/quillmere/settings.ini", text);
}

std::string EndToEndTest::readSettings() const {
    return contents(settingsPath());
}

std::string EndToEndTest::appErrors() const {
    return contents(home.path() + "/app.err");
}

// Changes the test process itself, so the values stay in force after the call. The XDG folders are
// set besides HOME because inherited values would take precedence over the defaults under it.
void EndToEndTest::setEnvironment() const {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/.cache").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GSK_RENDERER", "cairo", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("WAYLAND_DISPLAY");
    // No bus unless the test starts one: nothing is started on the machine's behalf.
    setenv("DBUS_SESSION_BUS_ADDRESS",
           busAddress_.empty() ? "unix:path=/nonexistent" : busAddress_.c_str(), 1);
    if (display_)
        setenv("DISPLAY", display_->name().c_str(), 1);
    // Where the accessibility bus puts its socket: a path, which reaches into the program's
    // network namespace as well.
    if (accessibility_)
        setenv("XDG_RUNTIME_DIR", runtimeFolder().c_str(), 1);
}

std::string EndToEndTest::runtimeFolder() const {
    return home.path() + "/run";
}

void EndToEndTest::startSessionBus() {
    std::string socket = home.path() + "/bus";
    // Kept in the member so that every later setEnvironment() passes this bus on. A program
    // already running does not pick it up.
    busAddress_ = "unix:path=" + socket;
    bus_ = std::make_unique<mainloop::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_});
    waitUntil([&] { return std::filesystem::exists(socket); }, 10);
}

void EndToEndTest::startAccessibilityBus() {
    // An address taken over by joinSessionBus() counts too; then no bus is started here and `bus_`
    // stays null.
    if (busAddress_.empty())
        startSessionBus();
    std::filesystem::create_directories(runtimeFolder());
    std::filesystem::permissions(runtimeFolder(), std::filesystem::perms::owner_all);
    // setEnvironment() sets this only once `accessibility_` exists, which is too late for the
    // launcher started below.
    setenv("XDG_RUNTIME_DIR", runtimeFolder().c_str(), 1);
    setEnvironment();
    accessibility_ = std::make_unique<mainloop::ChildProcess>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // Once it has its bus, the session bus knows its name.
    waitUntil(
        [&] {
            return runToEnd({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                             "/org/a11y/bus", "org.a11y.Bus.GetAddress"}) == 0;
        },
        10);
}

std::vector<Shown> EndToEndTest::shown(const std::string& waitFor) {
    std::vector<std::string> argv{QM_SCREEN_TEXT};
    if (!waitFor.empty())
        argv.insert(argv.end(), {"--wait", waitFor});
    argv.push_back("quillmere");
    setEnvironment();
    std::string out = home.path() + "/screen-text.out";
    std::string errors = home.path() + "/screen-text.err";
    // A read that finds nothing at all (the bus or the program a moment too busy to answer)
    // is tried again, twice at most; what it said goes to the test's output.
    for (int attempt = 0; runToEnd(argv, out, errors) != 0 && contents(out).empty() && attempt < 2;
         ++attempt)
        std::cerr << "screen-text found nothing: " << contents(errors);
    // A run that failed but printed something is not repeated: its output is parsed like that of a
    // successful one.
    std::vector<Shown> result;
    std::istringstream lines(contents(out));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        // "label\tName\t10 20 100 30" gives three fields, the third holding the bounds. An empty
        // field between tabs is kept, but one after the last tab is not, so an empty text simply
        // leaves `text` at its default.
        for (std::string field; std::getline(parts, field, '\t');)
            fields.push_back(field);
        if (fields.size() < 2)
            continue;
        Shown object{fields[0], fields[1]};
        if (fields.size() > 2)
            std::istringstream(fields[2]) >> object.x >> object.y >> object.width >> object.height;
        if (fields.size() > 3)
            object.text = fields[3];
        result.push_back(std::move(object));
    }
    return result;
}

// The result points into `shown`, so the vector must outlive it: keep the list in a variable
// rather than passing a temporary and holding on to the pointer.
const Shown* find(const std::vector<Shown>& shown, const std::string& role,
                  const std::string& name) {
    for (const auto& object : shown)
        if (object.role == role && object.name == name)
            return &object;
    return nullptr;
}

std::string describe(const std::vector<Shown>& shown) {
    std::string text;
    for (const auto& object : shown)
        text += object.role + ": " + object.name + "\n";
    return text;
}

// Call this before anything that runs setEnvironment(), which overwrites the variable read here.
void EndToEndTest::joinSessionBus() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    busAddress_ = address ? address : "";
}

// Returns void because the ASSERT macros need it: they only leave this function, and the calling
// test carries on.
void EndToEndTest::start(ScreenSize size, const Launch& launch) {
    // Made once per test: a later start() keeps the first display, whatever size or window manager
    // it asks for.
    if (!display_)
        display_ = std::make_unique<VirtualDisplay>(size, launch.windowManager);
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
    setEnvironment();
    std::vector<std::string> argv;
    // The last "sh" becomes $0 of the inline script, so "$@" begins with the program. exec
    // replaces the shell, so pid() is the program's own and can serve as another launch's
    // `networkOf`.
    if (launch.privateNetwork)
        argv = {"unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
    else if (launch.networkOf)
        argv = {"nsenter", "--net=/proc/" + std::to_string(launch.networkOf) + "/ns/net"};
    // Placed after the network wrapper, so the variables reach the program and not the test
    // process or later tools.
    if (!launch.environment.empty()) {
        argv.push_back("env");
        argv.insert(argv.end(), launch.environment.begin(), launch.environment.end());
    }
    argv.push_back(launch.program.empty() ? std::string(QM_APP_DIR) + "/quillmere"
                                          : launch.program);
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    app_ = std::make_unique<mainloop::ChildProcess>(argv, home.path() + "/app.out",
                                                    home.path() + "/app.err");
    ASSERT_TRUE(app_->started());
}

// Leaves `app_` alone and writes to its own files, so appErrors() still shows the first program's
// output.
int EndToEndTest::startAgain(const std::vector<std::string>& arguments) {
    setEnvironment();
    std::vector<std::string> argv{std::string(QM_APP_DIR) + "/quillmere"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv, home.path() + "/again.out", home.path() + "/again.err");
}

// -1 means that nothing was started or that no exit status is known. `app_` is kept, so running()
// can still be asked afterwards.
int EndToEndTest::stop() {
    if (!app_)
        return -1;
    app_->stop();
    return app_->exitStatus().value_or(-1);
}

// Saved outside the temporary home so that the picture outlasts the test. A failure is recorded
// without ending the test, and the path is returned even then.
std::string EndToEndTest::screenshot(const std::string& name) {
    std::string folder = std::string(QM_TEST_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    std::string path = folder + "/e2e-" + name + ".png";
    setEnvironment();
    const std::string errors = home.path() + "/screen-shot.err";
    EXPECT_EQ(runToEnd({QM_SCREEN_SHOT, "--wait", path}, "/dev/null", errors), 0)
        << "screenshot " << name << ": " << contents(errors);
    return path;
}

int EndToEndTest::xdotool(const std::vector<std::string>& arguments) {
    setEnvironment();
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runToEnd(argv);
}

std::string EndToEndTest::output(const std::vector<std::string>& argv) {
    setEnvironment();
    std::string out = home.path() + "/command.out";
    if (runToEnd(argv, out) != 0)
        return "";
    return contents(out);
}

// Each scheme is both declared by the desktop entry and made its default. %u arrives as $1, the
// second "sh" being $0, and $HOME is the test's home, where openedUrls() reads the file.
void EndToEndTest::installUrlOpener() const {
    const std::string schemes[] = {"http", "https", "mailto", "tel"};
    std::string types, defaults = "[Default Applications]\n";
    for (const auto& scheme : schemes) {
        types += "x-scheme-handler/" + scheme + ";";
        defaults += "x-scheme-handler/" + scheme + "=quillmere-test-opener.desktop\n";
    }
    home.addFile(".local/share/applications/quillmere-test-opener.desktop",
                 "[Desktop Entry]\nType=Application\nName=Test URL opener\n"
                 "Exec=sh -c 'echo \"$1\" >> \"$HOME/opened\"' sh %u\n"
                 "MimeType=" +
                     types + "\n");
    home.addFile(".config/mimeapps.list", defaults);
}

// The opener is a separate process, so a URL may show up a moment after the click; poll for it
// with waitUntil().
std::vector<std::string> EndToEndTest::openedUrls() const {
    std::vector<std::string> urls;
    std::istringstream lines(contents(home.path() + "/opened"));
    for (std::string line; std::getline(lines, line);)
        urls.push_back(line);
    return urls;
}

// Counts exact matches only, so blended edge pixels are left out. An unreadable picture gives 0,
// the same as a colour that is absent.
double share(const std::string& png, unsigned char red, unsigned char green, unsigned char blue) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return 0;
    }
    int width = cairo_image_surface_get_width(image);
    int height = cairo_image_surface_get_height(image);
    int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    long matching = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are `stride` bytes apart, which may exceed width * 4.
            const unsigned char* p = data + y * stride + x * 4; // B, G, R, X
            if (p[2] == red && p[1] == green && p[0] == blue)
                ++matching;
        }
    cairo_surface_destroy(image);
    // On a 390 x 844 screen, 82290 matching pixels of 329160 give 0.25.
    return width && height ? static_cast<double>(matching) / (width * height) : 0;
}

// `done` may be called twice in a round, so it must bear repeating. It is checked before the
// deadline, so a condition that already holds succeeds even with 0 seconds, and a slow check can
// overrun the limit.
bool waitUntil(const std::function<bool()>& done, double seconds) {
    gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    while (!done()) {
        if (g_get_monotonic_time() > until)
            return false;
        // Handles whatever is pending without blocking, so the deadline is still looked at when no
        // events come.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!done())
            g_usleep(20 * 1000);
    }
    return true;
}

// -1 stands for a command that did not start as well as one with no exit status after 60 s.
int runToEnd(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    mainloop::ChildProcess child(argv, out, err);
    if (!child.started())
        return -1;
    waitUntil([&] { return child.exitStatus().has_value(); }, 60);
    return child.exitStatus().value_or(-1);
}

} // namespace qm::endtoend
