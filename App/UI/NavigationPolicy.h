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
    // Hand the URL to the system browser and cancel the navigation in the view.
    openInSystem,
};

// `request` is absent when the navigation has no URL; `page` is the URL the screen was made for.
NavigationDecision decideNavigation(const std::optional<Url>& request, TargetFrame target,
                                    const Url& page);

// A file page may reach file URLs inside its own folder only; every other URL is not a
// matter of file access and passes.
bool withinReadAccess(const Url& request, const Url& page);

// "QuillmereApp/" + version (or "0" without one), then " QuillmereDirect" when `direct`, then
// " QuillmereDemo" for a file page.
std::string userAgentApplicationName(const std::optional<std::string>& version, bool direct,
                                     const Url& page);

} // namespace qm
