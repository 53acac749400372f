// quillmere: the program. One window, one instance per session (a second start hands its
// command line to the first and brings its window forward), the root screen in the window.
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gtkmm/application.h>
#include <gtkmm/init.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "AppDelegate.h"
#include "Camera/GstCamera.h"
#include "CommandLine.h"
#include "EmbeddedEngine.h"
#include "Linux/Core/LinuxBundle.h"
#include "Linux/Core/StderrLog.h"
#include "Linux/LinuxPlatform.h"
#include "RenderingSetup.h"
#include "Theme.h"
#include "WebController.h"
#include "WebSandboxCheck.h"

namespace {

constexpr const char* applicationId = "org.quillmere.Quillmere";

constexpr const char* noDisplay =
    "quillmere: no graphical session to open the window in (no display could be opened); "
    "start it from a desktop session, or without one under a virtual display: xvfb-run quillmere";

// The platform and the delegate exist in the first instance only, from its start-up on.
struct Program {
    qm::WebController::EarlyView earlyView;
    std::unique_ptr<qm::LinuxPlatform> platform;
    std::unique_ptr<qm::AppDelegate> delegate;
    Gtk::Application* application = nullptr;
    bool quitAsked = false;
};

// SIGTERM and SIGINT close the window as its close button would, at any moment of the run:
// one that comes before the window is made ends the program as soon as the main loop turns.
// Nothing else in the process takes them (the engine's runtime leaves the signals alone).
void watchQuitSignals(Program& program) {
    auto quit = +[](gpointer data) -> gboolean {
        auto* program = static_cast<Program*>(data);
        program->quitAsked = true;
        if (program->delegate)
            program->delegate->willTerminate();
        if (program->application)
            program->application->quit();
        return G_SOURCE_CONTINUE;
    };
    for (int signal : {SIGTERM, SIGINT})
        g_unix_signal_add(signal, quit, &program);
}

// Decides how the program draws (QUILLMERE_RENDERING forces it) and says so in one log line.
// Before the first window is realised and before WebKit's processes start, which read the
// environment as they start.
void chooseRendering(qm::rendering::Probe& probe) {
    qm::StderrLog log;
    const char* asked = std::getenv("QUILLMERE_RENDERING");
    auto forced = qm::rendering::parseForced(asked ? asked : "");
    if (!forced)
        log.line(std::string("QUILLMERE_RENDERING=") + asked +
                 " is none of gpu, cpu and auto; deciding as for auto");
    auto choice =
        qm::rendering::decide(probe.facts(), forced.value_or(qm::rendering::Forced::none));
    qm::rendering::use(choice);
    log.line(qm::rendering::logLine(choice));
}

// Runs what is still queued on the main context for a moment: blocks that hold a closed
// screen's parts until they have run.
void drainMainContext() {
    gint64 until = g_get_monotonic_time() + 500 * 1000;
    while (g_main_context_pending(nullptr) && g_get_monotonic_time() < until)
        g_main_context_iteration(nullptr, FALSE);
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    auto check = qm::CommandLine::check(argc, argv);
    if (check.problem) {
        std::cerr << "quillmere: " << *check.problem
                  << "\nRun “quillmere --help” to see the options.\n";
        return qm::CommandLine::badArguments;
    }
    if (check.version) {
        std::cout << "quillmere " << QM_VERSION << "\n";
        return EXIT_SUCCESS;
    }
    Program program;
    watchQuitSignals(program);
    // Asked while GTK starts, answered before the first web view would start WebKit's
    // sandbox: where it cannot, WebKit ends the program as that view starts.
    auto sandbox = qm::WebSandboxCheck::start();
    // GL's renderer, where it is asked, is asked while GTK starts.
    qm::rendering::Probe probe;
    if (!gtk_init_check()) {
        std::cerr << noDisplay << "\n";
        return EXIT_FAILURE;
    }
    if (auto problem = sandbox.problem()) {
        std::cerr << "quillmere: " << *problem << "\n";
        return EXIT_FAILURE;
    }
    chooseRendering(probe);
    qm::Theme::makeSettings(qm::LinuxBundle().resourcePath() + "/config");
    // WebKit's processes start before the application registers (a later start that hands
    // over to a first instance drops the view as it ends) and while the rest is set up.
    program.earlyView = qm::WebController::startEarly(qm::LinuxBundle());

    // gtkmm's wrappers, before any widget class of ours derives from one of them; a class
    // derived from GTK's constraint layout needs that class made first.
    Gtk::init_gtkmm_internals();
    g_type_class_unref(g_type_class_ref(GTK_TYPE_CONSTRAINT_LAYOUT));

    auto app =
        Gtk::Application::create(applicationId, Gio::Application::Flags::HANDLES_COMMAND_LINE);
    program.application = app.get();
    qm::CommandLine::addOptions(*app);
    // Registered with the session, GTK tracks its screen lock: unlocking it is coming back.
    app->property_register_session() = true;

    app->signal_startup().connect([&] {
        program.platform = std::make_unique<qm::LinuxPlatform>(
            qm::LinuxPlatformOptions{.camera = qm::makeGstCamera});
        program.delegate = std::make_unique<qm::AppDelegate>(program.platform->platform(),
                                                             std::move(program.earlyView));
    });

    app->signal_command_line().connect(
        [&](const Glib::RefPtr<Gio::ApplicationCommandLine>& line) -> int {
            auto options = qm::CommandLine::launchOptions(line->get_options_dict());
            if (program.quitAsked)
                app->quit();
            else if (program.delegate->window)
                program.delegate->launchedAgain(options);
            else
                program.delegate->didFinishLaunching(*app, options);
            return EXIT_SUCCESS;
        },
        false);

    int status = app->run(argc, argv);

    // The window has closed: the shown screen is closed (a web screen's monitor stream ends
    // with 1000 and its socket thread is joined as the screen goes), every setting is on disk
    // already (each is written when it is set), and what the screens queued has run.
    if (program.delegate) {
        program.delegate->willTerminate();
        drainMainContext();
        program.delegate.reset();
        drainMainContext();
        program.platform.reset();
    }
    program.application = nullptr;
    app.reset();
    // The engine's thread cannot be stopped, and the process's exit handlers would tear down
    // what it still uses (V8, libuv, static objects): once everything of ours is closed, the
    // process ends without them and the kernel ends the engine thread with it.
    if (qm::EmbeddedEngine::started() && !qm::EmbeddedEngine::exitCode()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
