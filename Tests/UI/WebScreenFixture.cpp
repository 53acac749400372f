/*
 * Drives one real WebKit view per test and turns its asynchronous signals into calls that wait. A
 * test calls present() or show() first, since the other view helpers reach through the screen made
 * there; callbacks from the screen then only record into the fixture's counters and lists, apart
 * from the optional close on a mode change. Waiting goes through settleUntil, so page loads,
 * script results and process changes are seen while the main loop turns. Web processes are found
 * by reading /proc, which ties the kill helper to Linux.
 */
#include "WebScreenFixture.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "TempFolder.h"

namespace qm::testing {
namespace {

// The web processes this test program started (WebKit's, possibly inside its sandbox).
std::vector<pid_t> webProcesses() {
    // The name field may itself hold spaces or brackets, so it runs from the first "(" to the last
    // ")". "42 (WebKitWebProces) S 7 ..." gives that name and parent 7. Text without brackets, as
    // when the process has just gone, gives 0.
    auto parentOf = [](pid_t pid, std::string* name) -> pid_t {
        std::string text = fakes::TempFolder::readPath("/proc/" + std::to_string(pid) + "/stat");
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            return 0;
        if (name)
            *name = text.substr(open + 1, close - open - 1);
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    };
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        std::string name;
        // The kernel keeps 15 characters of a process name, so "WebKitWebProcess" appears without
        // its last letter.
        if (pid <= 0 || !parentOf(pid, &name) || name.rfind("WebKitWebProces", 0) != 0)
            continue;
        // A sandbox can put other processes in between, so the whole line of ancestors is climbed,
        // ending at pid 1 or at an unreadable parent (0).
        for (pid_t up = pid; up > 1; up = parentOf(up, nullptr)) {
            if (up == getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    closedir(proc);
    return found;
}

} // namespace

void WebScreenTest::TearDown() {
    if (screen)
        screen->close();
    window.reset();
    screen.reset();
    settle(2);
}

void WebScreenTest::show(const Url& url, bool direct, int width, int height) {
    present(url, direct, width, height);
    waitForLoads(1);
}

void WebScreenTest::present(const Url& url, bool direct, int width, int height) {
    screen = std::make_shared<WebController>(
        *screenPlatform, url, direct, [this] { ++lost; },
        [this](Mode mode) {
            modes.push_back(mode);
            if (closeOnMode)
                screen->close();
        });
    screen->setOpener([this](const std::string& uri) { opened.push_back(uri); });
    screen->setIdleInhibitor([this](Gtk::Widget&) {
        ++idleHolds;
        return std::function<void()>([this] { ++idleReleases; });
    });
    if (early)
        screen->adopt(std::move(early));
    Gtk::Widget& widget = screen->widget();
    if (screenSetUp)
        screenSetUp(view());
    // Connected before the window is shown, so the first load is counted. WebKit also reports a
    // failed load as finished, so the count doesn't prove success.
    g_signal_connect(widget.gobj(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED)
                             ++static_cast<WebScreenTest*>(data)->finished_;
                     }),
                     this);
    window = showInWindow(widget, width, height);
}

WebKitWebView* WebScreenTest::view() const {
    return WEBKIT_WEB_VIEW(screen->widget().gobj());
}

bool WebScreenTest::waitForLoads(int count, double seconds) {
    return settleUntil([&] { return finished_ >= count; }, seconds);
}

std::string WebScreenTest::evaluate(const std::string& script, double seconds) {
    struct Outcome {
        bool done = false;
        std::string text;
    };
    auto outcome = std::make_shared<Outcome>();
    // The callback gets its own heap-held share of the outcome, because it may run after a timeout
    // has ended this call; a reference to a local would dangle then. On timeout the returned text
    // is empty.
    auto* hold = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_evaluate_javascript(
        view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes over the share made for this call and frees it on leaving the callback.
            std::unique_ptr<std::shared_ptr<Outcome>> held(
                static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                (*held)->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                (*held)->text = std::string("error: ") + (error ? error->message : "");
                g_clear_error(&error);
            }
            (*held)->done = true;
        },
        hold);
    settleUntil([&] { return outcome->done; }, seconds);
    return outcome->text;
}

std::string WebScreenTest::title() const {
    const char* t = webkit_web_view_get_title(view());
    return t ? t : "";
}

std::string WebScreenTest::currentUri() const {
    const char* u = webkit_web_view_get_uri(view());
    return u ? u : "";
}

void WebScreenTest::spin(double seconds) {
    // The condition never holds, so the loop turns for the full time.
    settleUntil([] { return false; }, seconds);
}

int WebScreenTest::killWebProcesses() {
    // Steady for half a second: no process is on its way up (a prewarmed one, a process of a
    // cross-site navigation).
    std::vector<pid_t> processes = webProcesses(), last;
    auto since = std::chrono::steady_clock::now();
    settleUntil(
        [&] {
            last = processes;
            processes = webProcesses();
            if (processes != last)
                since = std::chrono::steady_clock::now();
            // Each change in the list restarts the half second. An empty list can be steady too,
            // giving 0; after ten seconds without calm, the latest list is used.
            return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(500);
        },
        10);
    for (pid_t pid : processes)
        kill(pid, SIGKILL);
    return static_cast<int>(processes.size());
}

std::string resourceFolder(const std::string& name) {
    return std::string(QM_SOURCE_DIR) + "/App/Resources/" + name;
}

} // namespace qm::testing
