#include "PageExtension.h"

#include <webkit/webkit.h>

#include <algorithm>
#include <vector>

#include "Bundle.h"
#include "PageExtensionProtocol.h"

namespace qm::PageExtension {
namespace {

// The shown pages' URLs, once per hold.
std::vector<std::string>& shown() {
    static std::vector<std::string> pages;
    return pages;
}

GVariant* shownList() {
    std::vector<const char*> uris;
    for (const auto& uri : shown())
        uris.push_back(uri.c_str());
    return g_variant_new_strv(uris.data(), static_cast<gssize>(uris.size()));
}

// The processes running now hear of each change before any load asked for after it: both go
// down the same connection, in order. A process started later starts with the list.
void tellRunningProcesses() {
    webkit_web_context_send_message_to_all_extensions(
        webkit_web_context_get_default(),
        webkit_user_message_new(page::shownPagesMessage, shownList()));
}

} // namespace

void install(const Bundle& bundle) {
    // For the life of the process: WebKit asks for it each time it starts a web process.
    static std::string folder;
    if (!folder.empty())
        return;
    folder = bundle.privateFrameworksPath().value_or(bundle.bundlePath()) + "/WebProcess";
    g_signal_connect(webkit_web_context_get_default(), "initialize-web-process-extensions",
                     G_CALLBACK(+[](WebKitWebContext* context, gpointer) {
                         webkit_web_context_set_web_process_extensions_directory(context,
                                                                                 folder.c_str());
                         webkit_web_context_set_web_process_extensions_initialization_user_data(
                             context, shownList());
                     }),
                     nullptr);
}

Shown show(const Url& page) {
    shown().push_back(page.absoluteString());
    tellRunningProcesses();
    return Shown(nullptr, [uri = page.absoluteString()](void*) {
        auto& pages = shown();
        if (auto it = std::find(pages.begin(), pages.end(), uri); it != pages.end())
            pages.erase(it);
        tellRunningProcesses();
    });
}

std::optional<std::string> heldBack(const std::string& failingUri) {
    const std::string_view prefix = page::heldBackPrefix;
    if (!failingUri.starts_with(prefix))
        return std::nullopt;
    return failingUri.substr(prefix.size());
}

} // namespace qm::PageExtension
