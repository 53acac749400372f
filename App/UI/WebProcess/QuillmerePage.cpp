// The app's extension of WebKit's web processes, loaded from the app folder into each of them.
// It holds back a main-frame request that would not stay in the view before the request is
// sent (the app's side decides where it goes), and gives the page's world the bridge's two
// message handlers, which post only a command's keys to the app's handlers in a world of
// their own, so that WebKit never converts a huge body for the app's main thread. Leaves the
// rest of each navigation's rule (the user gesture, the system browser) to the app.
#include <webkit/webkit-web-process-extension.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "BridgeBody.h"
#include "NavigationPolicy.h"
#include "PageExtensionProtocol.h"
#include "Url.h"

namespace {

// The pages the app shows now; a web process serves the app's one web screen at a time.
std::vector<qm::Url>& shownPages() {
    static std::vector<qm::Url> pages;
    return pages;
}

void takeShownPages(GVariant* list) {
    if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY))
        return;
    std::vector<qm::Url> pages;
    gsize count = 0;
    const char** uris = g_variant_get_strv(list, &count);
    for (gsize i = 0; i < count; ++i)
        if (auto url = qm::Url::parse(uris[i]))
            pages.push_back(*url);
    g_free(uris);
    shownPages() = std::move(pages);
}

// Whether the main frame loads this request: WebKit names the main frame's provisional URL as
// the page's URI before its request goes out (and again at each redirect). Fetch metadata
// (Sec-Fetch-Dest) would tell it too, but WebKit sends it only to trustworthy origins.
bool forTheMainFrame(WebKitWebPage* page, const char* uri, WebKitURIResponse* redirected) {
    const char* pageUri = webkit_web_page_get_uri(page);
    if (!pageUri || !uri)
        return false;
    if (std::string_view(pageUri) == uri)
        return true;
    const char* from = redirected ? webkit_uri_response_get_uri(redirected) : nullptr;
    return from && std::string_view(pageUri) == from;
}

// Whether the view may load it in its main frame for one of the pages shown.
bool staysInView(const char* uri) {
    auto request = qm::Url::parse(uri);
    if (!request)
        return false;
    return std::any_of(shownPages().begin(), shownPages().end(), [&](const qm::Url& page) {
        return qm::decideNavigation(request, qm::TargetFrame::main, page, false) ==
               qm::NavigationDecision::allow;
    });
}

gboolean onSendRequest(WebKitWebPage* page, WebKitURIRequest* request,
                       WebKitURIResponse* redirected, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (!forTheMainFrame(page, uri, redirected) || staysInView(uri))
        return FALSE;
    // Cancelling the request instead would make WebKit show an empty page in place of the
    // mixing page when the load had moved to a process of its own (a cross-site one does).
    std::string heldBack = std::string(qm::page::heldBackPrefix) + uri;
    webkit_uri_request_set_uri(request, heldBack.c_str());
    return FALSE;
}

void onPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
}

gboolean onMessage(WebKitWebProcessExtension*, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != qm::page::shownPagesMessage)
        return FALSE;
    takeShownPages(webkit_user_message_get_parameters(message));
    return TRUE;
}

// --- the bridge's handlers in the page's world ---

// Made as the process starts: the app's handlers join the world of that name that exists
// when they are registered, and a world made after them would be another one.
WebKitScriptWorld* bridgeWorld() {
    static WebKitScriptWorld* world = webkit_script_world_new_with_name(qm::page::bridgeWorld);
    return world;
}

// What one of the page's handlers posts to: the app's handler of that name in the bridge's
// world of the same frame.
struct Relay {
    JSCContext* bridge;
    std::string name;
};

JSCValue* member(JSCContext* context, const qm::bridge::Member& value) {
    if (auto* text = std::get_if<std::string>(&value))
        return jsc_value_new_string(context, text->c_str());
    if (auto* number = std::get_if<double>(&value))
        return jsc_value_new_number(context, *number);
    if (auto* flag = std::get_if<bool>(&value))
        return jsc_value_new_boolean(context, *flag);
    return jsc_value_new_null(context);
}

// The app's handler, looked up at each post: once the app has removed it, the post fails as
// one to a missing handler would.
JSCValue* appHandler(const Relay& relay) {
    JSCValue* handlers = jsc_context_evaluate(relay.bridge, "window.webkit.messageHandlers", -1);
    JSCValue* handler = jsc_value_is_object(handlers)
                            ? jsc_value_object_get_property(handlers, relay.name.c_str())
                            : nullptr;
    g_object_unref(handlers);
    if (handler && jsc_value_is_object(handler))
        return handler;
    if (handler)
        g_object_unref(handler);
    return nullptr;
}

void post(JSCValue* body, gpointer data) {
    const auto& relay = *static_cast<Relay*>(data);
    JSCValue* handler = appHandler(relay);
    if (!handler) {
        jsc_context_throw(jsc_context_get_current(),
                          ("No message handler " + relay.name + " is registered").c_str());
        return;
    }
    // A body that is no dictionary is no command: the app would ignore it.
    if (auto members = qm::bridge::readBody(body)) {
        JSCValue* command = jsc_value_new_object(relay.bridge, nullptr, nullptr);
        for (const auto& [key, value] : *members) {
            JSCValue* copy = member(relay.bridge, value);
            jsc_value_object_set_property(command, key, copy);
            g_object_unref(copy);
        }
        JSCValue* result = jsc_value_object_invoke_method(handler, "postMessage", JSC_TYPE_VALUE,
                                                          command, G_TYPE_NONE);
        if (result)
            g_object_unref(result);
        g_object_unref(command);
    }
    g_object_unref(handler);
}

// window.webkit.messageHandlers.qmApp and .qmAudio, each with postMessage, before any script
// of the document runs.
void onWindowObjectCleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    JSCContext* context = webkit_frame_get_js_context(frame);
    JSCValue* define = jsc_context_evaluate(context, R"((function (apps, audio) {
        const handlers = Object.freeze({
            qmApp: Object.freeze({postMessage: (body) => apps(body)}),
            qmAudio: Object.freeze({postMessage: (body) => audio(body)}),
        });
        Object.defineProperty(window, 'webkit', {value: Object.freeze({messageHandlers: handlers})});
    }))",
                                            -1);
    JSCValue* posts[2];
    const char* names[2] = {qm::bridge::appHandler, qm::bridge::audioHandler};
    for (int i = 0; i < 2; ++i) {
        auto* relay =
            new Relay{webkit_frame_get_js_context_for_script_world(frame, bridgeWorld()), names[i]};
        posts[i] = jsc_value_new_function(
            context, nullptr, G_CALLBACK(post), relay,
            [](gpointer data) {
                auto* relay = static_cast<Relay*>(data);
                g_object_unref(relay->bridge);
                delete relay;
            },
            G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    }
    JSCValue* done = jsc_value_function_call(define, JSC_TYPE_VALUE, posts[0], JSC_TYPE_VALUE,
                                             posts[1], G_TYPE_NONE);
    if (done)
        g_object_unref(done);
    for (JSCValue* value : posts)
        g_object_unref(value);
    g_object_unref(define);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void
webkit_web_process_extension_initialize_with_user_data(WebKitWebProcessExtension* extension,
                                                       GVariant* shown) {
    takeShownPages(shown);
    bridgeWorld();
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    g_signal_connect(extension, "user-message-received", G_CALLBACK(onMessage), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(onWindowObjectCleared), nullptr);
}
