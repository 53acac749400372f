// The web screen on WebKitGTK 6.0. WebKit gives a navigation action no main-frame flag, so
// the rule for links to other hosts is applied where the frame is known: a request for a new
// window is decided at once, and a main-frame load when its answer comes (the response
// decision names the main frame's main resource); loads inside frames stay. A main-frame load
// that fails on its way to another host was a hand-off too, never a lost page. Every load
// failure is answered here, so WebKit never shows its own error page.
#include "WebController.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string_view>

#include "Bundle.h"
#include "NavigationPolicy.h"
#include "PageBridge.h"
#include "Queue.h"
#include "Theme.h"

namespace qm {
namespace {

constexpr double pageRequestTimeout = 60.0;

// Set to 1, the view keeps WebKit's context menu and its web inspector, for developers.
constexpr const char* inspectorVariable = "QUILLMERE_WEB_INSPECTOR";

bool inspectorWanted() {
    const char* value = g_getenv(inspectorVariable);
    return value && std::string_view(value) == "1";
}

std::optional<Url> parsed(const char* uri) {
    if (!uri || !*uri)
        return std::nullopt;
    return Url::parse(uri);
}

// The keys the bridge reads, with JavaScript strings, numbers and Booleans as such and any
// other value as null; not an object when the page posted no dictionary. Only these keys are
// read, so a huge or cyclic body costs no more than its five members.
nlohmann::json bodyOf(JSCValue* value) {
    if (!value || !jsc_value_is_object(value) || jsc_value_is_array(value) ||
        jsc_value_is_function(value))
        return nullptr;
    nlohmann::json body = nlohmann::json::object();
    for (const char* key : bridge::bodyKeys) {
        if (!jsc_value_object_has_property(value, key))
            continue;
        JSCValue* member = jsc_value_object_get_property(value, key);
        if (jsc_value_is_string(member)) {
            char* text = jsc_value_to_string(member);
            body[key] = text ? std::string(text) : std::string();
            g_free(text);
        } else if (jsc_value_is_number(member)) {
            body[key] = jsc_value_to_double(member);
        } else if (jsc_value_is_boolean(member)) {
            body[key] = static_cast<bool>(jsc_value_to_boolean(member));
        } else {
            body[key] = nullptr;
        }
        g_object_unref(member);
    }
    return body;
}

// One registered name's hold on the shared relay.
struct RelayHold {
    std::shared_ptr<WeakRelay> relay;
    std::string name;
};

void showInSystem(GtkWidget* widget, const std::string& uri) {
    GtkRoot* root = widget ? gtk_widget_get_root(widget) : nullptr;
    gtk_show_uri_full(
        root && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr, uri.c_str(), GDK_CURRENT_TIME,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!gtk_show_uri_full_finish(GTK_WINDOW(source), result, &error))
                g_clear_error(&error);
        },
        nullptr);
}

std::function<void()> inhibitThroughApplication(Gtk::Widget& widget) {
    GtkRoot* root = gtk_widget_get_root(widget.gobj());
    if (!root || !GTK_IS_WINDOW(root))
        return {};
    GtkApplication* app = gtk_window_get_application(GTK_WINDOW(root));
    if (!app)
        return {};
    guint cookie = gtk_application_inhibit(app, GTK_WINDOW(root), GTK_APPLICATION_INHIBIT_IDLE,
                                           "The mixing page is showing");
    if (!cookie)
        return {};
    g_object_ref(app);
    return [app, cookie] {
        gtk_application_uninhibit(app, cookie);
        g_object_unref(app);
    };
}

} // namespace

WebController::WebController(Platform& platform, Url url, bool direct, std::function<void()> onLost,
                             std::function<void(Mode)> onMode)
    : platform_(platform), url_(std::move(url)), direct_(direct), onLost_(std::move(onLost)),
      onMode_(std::move(onMode)) {}

WebController::~WebController() {
    if (!web_)
        return;
    g_signal_handlers_disconnect_by_data(web_, this);
    if (releaseIdle_)
        releaseIdle_();
    g_object_unref(web_);
}

Gtk::Widget& WebController::widget() {
    if (!web_) {
        web_ = build();
        widget_ = Glib::wrap(GTK_WIDGET(web_));
        widget_->add_css_class("qm-screen");
        g_signal_connect(web_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<WebController*>(data)->holdAwake();
                         }),
                         this);
        load();
    }
    return *widget_;
}

WebController::EarlyView WebController::startEarly() {
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(view);
    webkit_web_view_load_uri(view, "about:blank");
    return EarlyView(view, g_object_unref);
}

WebKitWebView* WebController::build() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_allows_inline(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A mixing page shows no browser menu (Back, Reload, Inspect Element...).
    const bool inspector = inspectorWanted();
    webkit_settings_set_enable_developer_extras(settings, inspector);
    const std::string standard = webkit_settings_get_user_agent(settings);
    const std::string name =
        userAgentApplicationName(platform_.bundle.shortVersion(), direct_, url_);
    webkit_settings_set_user_agent(settings, (standard + " " + name).c_str());

    WebKitWebView* view = nullptr;
    if (early_) {
        view = WEBKIT_WEB_VIEW(g_object_ref(early_.get()));
        early_.reset();
        startedBlank_ = true;
        webkit_web_view_set_settings(view, settings);
    } else {
        WebKitUserContentManager* made = webkit_user_content_manager_new();
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                            "user-content-manager", made, nullptr));
        g_object_ref_sink(view);
        g_object_unref(made);
    }
    g_object_unref(settings);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // One relay for both names, held by the content manager; it reaches this screen weakly.
    auto relay = std::make_shared<WeakRelay>(weak_from_this());
    auto names = {bridge::appHandler, bridge::audioHandler};
    for (const char* handler : names) {
        std::string signal = std::string("script-message-received::") + handler;
        g_signal_connect_data(
            content, signal.c_str(),
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* body, gpointer data) {
                // The detail is the name the message was posted to.
                auto* held = static_cast<RelayHold*>(data);
                held->relay->didReceiveScriptMessage(held->name, body);
            }),
            new RelayHold{relay, handler},
            [](gpointer data, GClosure*) { delete static_cast<RelayHold*>(data); },
            GConnectFlags(0));
    }
    webkit_user_content_manager_register_script_message_handler(content, bridge::appHandler,
                                                                nullptr);
    audioBox_ = PCMAudio::make(platform_);
    std::weak_ptr<WebController> weak = weak_from_this();
    audioBox_->onEvent = [weak](const PCMAudio::Event& event) {
        if (auto self = weak.lock())
            self->tell(event);
    };
    webkit_user_content_manager_register_script_message_handler(content, bridge::audioHandler,
                                                                nullptr);

    const Theme::Colour& bg = Theme::background();
    GdkRGBA background{float(bg.red), float(bg.green), float(bg.blue), float(bg.alpha)};
    webkit_web_view_set_background_color(view, &background);

    if (!inspector)
        g_signal_connect(view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*,
                                        gpointer) { return gboolean(TRUE); }),
                         nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    return view;
}

void WebController::load() {
    if (url_.isFileUrl()) {
        // The page's folder is all it may reach: navigations elsewhere on disk are refused
        // in the policy, and scripts of a file page read no files (WebKit's default).
        webkit_web_view_load_uri(web_, url_.absoluteString().c_str());
        return;
    }
    WebKitURIRequest* request = webkit_uri_request_new(url_.absoluteString().c_str());
    webkit_web_view_load_request(web_, request);
    g_object_unref(request);
    // WebKitGTK has no time-out per request: the page gets 60 s to start arriving.
    const uint64_t load = ++loads_;
    committed_ = false;
    std::weak_ptr<WebController> weak = weak_from_this();
    platform_.main.after(pageRequestTimeout, [weak, load] {
        auto self = weak.lock();
        if (!self || self->loads_ != load || self->committed_ || self->closed_)
            return;
        ++self->loads_;
        webkit_web_view_stop_loading(self->web_);
        GError* timedOut = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
                                               "The page did not answer within 60 seconds");
        self->failed(timedOut, self->url_.absoluteString());
        g_error_free(timedOut);
    });
}

void WebController::holdAwake() {
    if (releaseIdle_ || !widget_ || closed_)
        return;
    auto inhibit = inhibitor_ ? inhibitor_ : IdleInhibitor(inhibitThroughApplication);
    releaseIdle_ = inhibit(*widget_);
}

void WebController::close() {
    // What the view reports from here on (the stopped load, a late failure or crash, a map)
    // is no longer the screen's business.
    closed_ = true;
    if (releaseIdle_) {
        releaseIdle_();
        releaseIdle_ = nullptr;
    }
    if (audioBox_)
        audioBox_->stop();
    if (!web_)
        return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web_);
    webkit_user_content_manager_unregister_script_message_handler(content, bridge::appHandler,
                                                                  nullptr);
    if (audioBox_)
        webkit_user_content_manager_unregister_script_message_handler(content, bridge::audioHandler,
                                                                      nullptr);
    webkit_web_view_stop_loading(web_);
}

void WebController::handOff(const std::string& uri) {
    handedOff_ = uri;
    if (opener_)
        opener_(uri);
    else
        showInSystem(widget_ ? widget_->gobj() : nullptr, uri);
}

gboolean WebController::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, int type,
                                       gpointer data) {
    auto* self = static_cast<WebController*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        // The answer's own URL: after a redirect it is where the load really went.
        WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
        const char* uri = answer ? webkit_uri_response_get_uri(answer) : nullptr;
        if (decideNavigation(parsed(uri), TargetFrame::main, self->url_) !=
            NavigationDecision::openInSystem)
            return FALSE;
        self->handOff(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The blank page an early view started on is no page of the app's: going back to it
    // stays where it is, as if there were nothing before.
    if (self->startedBlank_ &&
        webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
        uri && std::string_view(uri) == "about:blank") {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto target = parsed(uri);
    if (target && !withinReadAccess(*target, self->url_)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
        decideNavigation(target, TargetFrame::none, self->url_) ==
            NavigationDecision::openInSystem) {
        self->handOff(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Main frame or subframe cannot be told here; a main-frame load is decided on its answer.
    webkit_policy_decision_use(decision);
    return TRUE;
}

void WebController::onLoadChanged(WebKitWebView*, int event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<WebController*>(data)->committed_ = true;
}

gboolean WebController::onLoadFailed(WebKitWebView*, int, const char* uri, GError* error,
                                     gpointer data) {
    auto* self = static_cast<WebController*>(data);
    self->failed(error, uri ? uri : "");
    return TRUE;
}

void WebController::failed(const GError* error, const std::string& failingUri) {
    if (closed_ || (error && error->code == WEBKIT_NETWORK_ERROR_CANCELLED))
        return;
    // A main-frame load bound for another host is the system browser's: it may fail on its
    // way before the start of the load was seen, and is handed over then.
    auto target = parsed(failingUri.c_str());
    if (decideNavigation(target, TargetFrame::main, url_) == NavigationDecision::openInSystem) {
        if (failingUri != handedOff_)
            handOff(failingUri);
        return;
    }
    platform_.main.async([self = shared_from_this()] { self->onLost_(); });
}

void WebController::onWebProcessTerminated(WebKitWebView* view, int, gpointer data) {
    auto* self = static_cast<WebController*>(data);
    if (self->closed_)
        return;
    if (self->url_.isFileUrl())
        self->load();
    else
        webkit_web_view_reload(view);
}

void WebController::didReceiveScriptMessage(const std::string& name, JSCValue* body) {
    auto command = bridge::parse(name, bodyOf(body));
    if (auto* mode = std::get_if<bridge::SetMode>(&command)) {
        platform_.main.async([self = shared_from_this(), m = mode->mode] { self->onMode_(m); });
        return;
    }
    if (name != bridge::audioHandler || !audioBox_)
        return;
    if (auto* start = std::get_if<bridge::Start>(&command)) {
        auto stream = bridge::streamUrl(parsed(webkit_web_view_get_uri(web_)), start->path);
        if (stream)
            audioBox_->start(*stream);
    } else if (std::holds_alternative<bridge::Stop>(command)) {
        audioBox_->stop();
    } else if (auto* volume = std::get_if<bridge::SetVolume>(&command)) {
        audioBox_->setVolume(volume->value);
    } else if (auto* send = std::get_if<bridge::Send>(&command)) {
        audioBox_->send(send->text);
    }
}

void WebController::tell(const PCMAudio::Event& event) {
    auto script = bridge::eventScript(event);
    if (!script)
        return;
    // The block holds the screen weakly: its last hold must not be let go off the main thread.
    std::weak_ptr<WebController> weak = weak_from_this();
    platform_.main.async([weak, script = std::move(*script)] {
        auto self = weak.lock();
        if (self && self->web_)
            webkit_web_view_evaluate_javascript(self->web_, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    });
}

} // namespace qm
