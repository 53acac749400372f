#pragma once
// What the app and its extension of WebKit's web processes (WebProcess/QuillmerePage.cpp)
// agree on.

namespace qm::page {

// The script world where the app registers the bridge's two handlers. The page's own world
// has the extension's handlers of the same names, which post only a command's keys there.
inline constexpr const char* bridgeWorld = "quillmere";

// Lists the pages the app shows, as their URLs (a GVariant of type "as"): the data each web
// process starts with, and the message every running one gets when the list changes.
inline constexpr const char* shownPagesMessage = "quillmere.shown-pages";

// A main-frame request that would not stay in the view is given this prefix before it is
// sent: no loader takes such a URL, so nothing leaves, and the load fails at once with the
// URL it was bound for after the prefix.
inline constexpr const char* heldBackPrefix = "quillmere-held-back:";

} // namespace qm::page
