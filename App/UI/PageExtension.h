#pragma once
// The app's side of its extension of WebKit's web processes (WebProcess/QuillmerePage.cpp):
// where WebKit loads it from, and which pages the app shows, which it keeps every web process
// told of. Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "Url.h"

namespace qm {

class Bundle;

namespace PageExtension {

// Loads the extension of `bundle`'s app folder into every web process of WebKit's default
// context started from now on. Call before the first web view loads; later calls do nothing.
void install(const Bundle& bundle);

// While a hold lives, the page's host is one that main-frame loads may go to (the web screen
// holds one for its page); any other main-frame request is held back before it is sent.
using Shown = std::shared_ptr<void>;
Shown show(const Url& page);

// The URL a failed load was bound for, when the extension held its request back.
std::optional<std::string> heldBack(const std::string& failingUri);

} // namespace PageExtension
} // namespace qm
