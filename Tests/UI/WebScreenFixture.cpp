#include "WebScreenFixture.h"

#include <chrono>

namespace qm::testing {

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
        [this](Mode mode) { modes.push_back(mode); });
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
    auto* hold = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_evaluate_javascript(
        view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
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
    settleUntil([] { return false; }, seconds);
}

std::string resourceFolder(const std::string& name) {
    return std::string(QM_SOURCE_DIR) + "/App/Resources/" + name;
}

} // namespace qm::testing
