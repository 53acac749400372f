#pragma once
// What the web screen decides about navigations, without a toolkit: which ones stay in the
// view and which go to the system browser, which file URLs a file page may reach, and the
// application name the page sees at the end of the user agent.
#include <optional>
#include <string>

#include "Url.h"

namespace qm {

// The frame a navigation would load into. `none` is a request for a new window.
enum class TargetFrame { main, sub, none };

enum class NavigationDecision {
    allow,
    // Hand the URL to the system (its browser, mail program, ...) and cancel the navigation
    // in the view.
    openInSystem,
    // Cancel it and open nothing: a page's script may not open other programs.
    cancel,
};

// `request` is absent when the navigation has no URL; `page` is the URL the screen was made
// for; `byPerson` is the action's user gesture (a click or key rather than the page's script).
// A URL the view cannot show (mailto:, tel:, ...) goes to the system in any frame; a web link to
// another host when it would replace the page or open a window.
NavigationDecision decideNavigation(const std::optional<Url>& request, TargetFrame target,
                                    const Url& page, bool byPerson);

// A file page may reach file URLs inside its own folder only; every other URL is not a
// matter of file access and passes.
bool withinReadAccess(const Url& request, const Url& page);

// "QuillmereApp/" + version (or "0" without one), then " QuillmereDirect" when `direct`, then
// " QuillmereDemo" for a file page.
std::string userAgentApplicationName(const std::optional<std::string>& version, bool direct,
                                     const Url& page);

} // namespace qm
