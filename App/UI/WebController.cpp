// The web screen on WebKitGTK 6.0. WebKit gives a navigation action no main-frame flag, so
// the rule for links to other hosts is kept in two places: what no frame may show (a URL of
// a scheme the view cannot show, a new window) is decided at the action, and a web link to
// another host is let through there, the app's extension of the web process holding back its
// request when it is the main frame's, before anything is sent; that load then fails here,
// and goes to the system when a person asked for it. Loads inside frames stay. Every load
// failure is answered here, so WebKit never shows its own error page.
#include "WebController.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string_view>

#include "BridgeBody.h"
#include "Bundle.h"
#include "DamageBin.h"
#include "NavigationPolicy.h"
#include "PageBridge.h"
#include "PageExtension.h"
#include "PageExtensionProtocol.h"
#include "Queue.h"
#include "RenderingSetup.h"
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

// The keys the bridge reads, as JSON; not an object when the page posted no dictionary.
nlohmann::json bodyOf(JSCValue* value) {
    auto members = bridge::readBody(value);
    if (!members)
        return nullptr;
    nlohmann::json body = nlohmann::json::object();
    for (const auto& [key, member] : *members)
        std::visit([&, key = key](const auto& v) { body[key] = v; }, member);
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

void turnOff(WebKitSettings* settings, std::string_view feature) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* each = webkit_feature_list_get(features, i);
        if (feature == webkit_feature_get_identifier(each))
            webkit_settings_set_feature_enabled(settings, each, FALSE);
    }
    webkit_feature_list_unref(features);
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

// The rendering set-up's part of a view's settings: where the page is painted on the CPU, WebKit
// paints it without compositing (on a software GL, compositing costs several cores).
void applyRenderingSetup(WebKitSettings* settings) {
    if (rendering::inUse() == rendering::Setup::cpu)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

} // namespace

WebController::WebController(Platform& platform, Url url, bool direct, std::function<void()> onLost,
                             std::function<void(Mode)> onMode)
    : platform_(platform), url_(std::move(url)), direct_(direct), onLost_(std::move(onLost)),
      onMode_(std::move(onMode)) {}

WebController::~WebController() {
    if (!web_)
        return;
    pageAccessibility_.reset();
    g_signal_handlers_disconnect_by_data(web_, this);
    if (releaseIdle_)
        releaseIdle_();
    g_object_unref(web_);
}

Gtk::Widget& WebController::widget() {
    if (!web_) {
        web_ = build();
        widget_ = Glib::wrap(GTK_WIDGET(web_));
        if (rendering::inUse() == rendering::Setup::cpu) {
            damageBin_ = std::make_unique<DamageBin>(*widget_);
            widget_ = damageBin_.get();
        }
        widget_->add_css_class("qm-screen");
        pageAccessibility_ = std::make_unique<PageAccessibility>(platform_, web_);
        g_signal_connect(web_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<WebController*>(data)->holdAwake();
                         }),
                         this);
        load();
    }
    return *widget_;
}

WebController::EarlyView WebController::startEarly(const Bundle& bundle) {
    PageExtension::install(bundle);
    WebKitSettings* settings = webkit_settings_new();
    applyRenderingSetup(settings);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(view);
    webkit_web_view_load_uri(view, "about:blank");
    return EarlyView(view, g_object_unref);
}

WebKitWebView* WebController::build() {
    // Before a web process starts for the view, and before the page's load: every process
    // knows the page and holds back main-frame requests for other hosts.
    PageExtension::install(platform_.bundle);
    shown_ = PageExtension::show(url_);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_allows_inline(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A mixing page shows no browser menu (Back, Reload, Inspect Element...).
    const bool inspector = inspectorWanted();
    webkit_settings_set_enable_developer_extras(settings, inspector);
    // WebKit connects to where a navigation goes as soon as it begins, before its policy is
    // decided and its request is held back; it does so only while <link rel=preconnect> works.
    turnOff(settings, "LinkPreconnect");
    applyRenderingSetup(settings);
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
    // In a world of the bridge's own: the page's world has the extension's handlers, which
    // post the command's keys only.
    webkit_user_content_manager_register_script_message_handler(content, bridge::appHandler,
                                                                page::bridgeWorld);
    audioBox_ = PCMAudio::make(platform_);
    std::weak_ptr<WebController> weak = weak_from_this();
    audioBox_->onEvent = [weak](const PCMAudio::Event& event) {
        if (auto self = weak.lock())
            self->tell(event);
    };
    webkit_user_content_manager_register_script_message_handler(content, bridge::audioHandler,
                                                                page::bridgeWorld);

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
    shown_.reset();
    pageAccessibility_.reset();
    if (releaseIdle_) {
        releaseIdle_();
        releaseIdle_ = nullptr;
    }
    if (audioBox_)
        audioBox_->stop();
    streaming_ = false;
    if (!web_)
        return;
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(web_);
    webkit_user_content_manager_unregister_script_message_handler(content, bridge::appHandler,
                                                                  page::bridgeWorld);
    if (audioBox_)
        webkit_user_content_manager_unregister_script_message_handler(content, bridge::audioHandler,
                                                                      page::bridgeWorld);
    webkit_web_view_stop_loading(web_);
}

void WebController::handOff(const std::string& uri) {
    if (opener_)
        opener_(uri);
    else
        showInSystem(widget_ ? widget_->gobj() : nullptr, uri);
}

void WebController::leave(const std::string& uri) {
    // The action's user gesture, as WebKit gave it when the navigation began (a redirect
    // carries it on).
    bool byPerson = false;
    for (auto it = gestures_.rbegin(); it != gestures_.rend(); ++it) {
        if (it->first == uri) {
            byPerson = it->second;
            gestures_.erase(std::next(it).base());
            break;
        }
    }
    // Taken once: the failure a cancelled load may leave behind finds none and opens nothing.
    if (decideNavigation(parsed(uri.c_str()), TargetFrame::main, url_, byPerson) ==
        NavigationDecision::openInSystem)
        handOff(uri);
}

gboolean WebController::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, int type,
                                       gpointer data) {
    auto* self = static_cast<WebController*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The extension holds such a request back before it is sent; without it, the page
        // that answered is still never shown.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
        const char* uri = answer ? webkit_uri_response_get_uri(answer) : nullptr;
        if (decideNavigation(parsed(uri), TargetFrame::main, self->url_, false) ==
            NavigationDecision::allow)
            return FALSE;
        self->leave(uri);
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
    const bool byPerson = webkit_navigation_action_is_user_gesture(action);
    const TargetFrame frame = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                  ? TargetFrame::none
                                  : TargetFrame::main;
    const auto decided = decideNavigation(target, frame, self->url_, byPerson);
    if (decided == NavigationDecision::allow) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Main frame or subframe cannot be told here. Where the frame makes no difference (a new
    // window, a URL no frame shows) it is decided now; otherwise the load goes on, and the
    // extension holds its request back if it is the main frame's.
    if (frame == TargetFrame::none ||
        decideNavigation(target, TargetFrame::sub, self->url_, byPerson) == decided) {
        if (decided == NavigationDecision::openInSystem)
            self->handOff(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    self->gestures_.emplace_back(uri, byPerson);
    if (self->gestures_.size() > maxGestures)
        self->gestures_.pop_front();
    webkit_policy_decision_use(decision);
    return TRUE;
}

void WebController::onLoadChanged(WebKitWebView*, int event, gpointer data) {
    auto* self = static_cast<WebController*>(data);
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    self->committed_ = true;
    // A new document in the main frame knows nothing of the page's stream before it.
    self->stopStream();
}

gboolean WebController::onLoadFailed(WebKitWebView*, int, const char* uri, GError* error,
                                     gpointer data) {
    auto* self = static_cast<WebController*>(data);
    self->failed(error, uri ? uri : "");
    return TRUE;
}

void WebController::failed(const GError* error, const std::string& failingUri) {
    if (closed_)
        return;
    if (auto bound = PageExtension::heldBack(failingUri)) {
        leave(*bound);
        return;
    }
    if (error && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
        return;
    // A main-frame load that could not have stayed in the view is no lost page.
    if (decideNavigation(parsed(failingUri.c_str()), TargetFrame::main, url_, false) !=
        NavigationDecision::allow) {
        leave(failingUri);
        return;
    }
    platform_.main.async([self = shared_from_this()] { self->onLost_(); });
}

void WebController::onWebProcessTerminated(WebKitWebView* view, int, gpointer data) {
    auto* self = static_cast<WebController*>(data);
    if (self->closed_)
        return;
    // The page that drove the stream is gone; the page that comes back knows nothing of it.
    self->stopStream();
    if (self->url_.isFileUrl())
        self->load();
    else
        webkit_web_view_reload(view);
}

void WebController::stopStream() {
    if (streaming_ && audioBox_)
        audioBox_->stop();
    streaming_ = false;
}

void WebController::didReceiveScriptMessage(const std::string& name, JSCValue* body) {
    if (closed_)
        return;
    auto command = bridge::parse(name, bodyOf(body));
    if (auto* mode = std::get_if<bridge::SetMode>(&command)) {
        // One request at a time: asked again before the model has had the last one, the
        // newest replaces it, so that a page that floods the bridge with modes costs the app
        // one switch at most.
        const bool queued = pendingMode_.has_value();
        pendingMode_ = mode->mode;
        if (!queued)
            platform_.main.async([self = shared_from_this()] {
                Mode asked = *self->pendingMode_;
                self->pendingMode_.reset();
                self->onMode_(asked);
            });
        return;
    }
    if (name != bridge::audioHandler || !audioBox_)
        return;
    if (auto* start = std::get_if<bridge::Start>(&command)) {
        auto stream = bridge::streamUrl(parsed(webkit_web_view_get_uri(web_)), start->path);
        if (stream) {
            audioBox_->start(*stream);
            streaming_ = true;
        }
    } else if (std::holds_alternative<bridge::Stop>(command)) {
        audioBox_->stop();
        streaming_ = false;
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
