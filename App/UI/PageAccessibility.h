#pragma once
// The page's accessible tree under the window, as far as GTK 4.8 lets it be. WebKit's web
// process publishes the page's tree on the accessibility bus and takes as its parent whoever
// tells it "Embedded"; GTK 4.8 has no socket to do that from its own connection, nor any way to
// give the web view a child it does not draw. So a connection of the screen's own tells the
// page's root that its parent is a small object of ours, whose parent in turn is the web view
// in GTK's tree: from every element of the page a screen reader finds its way up to the window
// and the application. Downwards the web view still has no child (see DESIGN.md).
// Main thread, but for the bus lookups, which run on a queue of their own.
#include <gio/gio.h>

#include <memory>
#include <string>

#include "Platform.h"

typedef struct _WebKitWebView WebKitWebView;

namespace qm {

class PageAccessibility {
public:
    PageAccessibility(Platform& platform, WebKitWebView* view);
    ~PageAccessibility();
    PageAccessibility(const PageAccessibility&) = delete;
    PageAccessibility& operator=(const PageAccessibility&) = delete;

    // Where the page's tree hangs now, once found: "" before.
    struct Place {
        std::string toolkit;  // GTK's connection on the accessibility bus
        std::string viewPath; // the web view in GTK's tree
        std::string page;     // the web process's connection
        std::string pagePath; // the page's root there
        bool sure = false;    // its document has the page's title
    };

    struct State; // shared with what runs on the lookup queue

private:
    std::shared_ptr<State> state_;
};

} // namespace qm
