#include "NavigationPolicy.h"

namespace qm {
namespace {

// A file URL carries an empty authority where other URL types have no host at all; both
// count as "no host".
std::optional<std::string> hostOf(const Url& url) {
    const auto& host = url.host();
    if (!host || host->empty())
        return std::nullopt;
    return host;
}

bool isWeb(const std::string& scheme) {
    return scheme == "http" || scheme == "https";
}

// What WebKit loads itself; it cannot show any other URL, and would fail the load.
bool showsInView(const std::string& scheme) {
    return isWeb(scheme) || scheme == "file" || scheme == "about" || scheme == "data" ||
           scheme == "blob" || scheme == "javascript";
}

} // namespace

NavigationDecision decideNavigation(const std::optional<Url>& request, TargetFrame target,
                                    const Url& page, bool byPerson) {
    const auto leave = byPerson ? NavigationDecision::openInSystem : NavigationDecision::cancel;
    if (!request)
        return NavigationDecision::allow;
    if (!showsInView(request->scheme()))
        return leave;
    if (hostOf(*request) == hostOf(page))
        return NavigationDecision::allow;
    if (isWeb(request->scheme()) && target != TargetFrame::sub)
        return leave;
    return NavigationDecision::allow;
}

bool withinReadAccess(const Url& request, const Url& page) {
    if (!request.isFileUrl() || !page.isFileUrl())
        return true;
    const std::string folder = page.deletingLastPathComponent().filePath();
    const std::string path = request.filePath();
    // Decoded paths, so that "%2e%2e" cannot climb out; a ".." segment left after decoding
    // is refused outright.
    if (path.find("/../") != std::string::npos || path.ends_with("/.."))
        return false;
    return path.starts_with(folder);
}

std::string userAgentApplicationName(const std::optional<std::string>& version, bool direct,
                                     const Url& page) {
    std::string name = "QuillmereApp/" + version.value_or("0");
    if (direct)
        name += " QuillmereDirect";
    if (page.isFileUrl())
        name += " QuillmereDemo";
    return name;
}

} // namespace qm
