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

bool leavesForTheWeb(const std::optional<Url>& request, const Url& page) {
    if (!request || hostOf(*request) == hostOf(page))
        return false;
    const std::string& scheme = request->scheme();
    return scheme == "http" || scheme == "https";
}

} // namespace

NavigationDecision decideNavigation(const std::optional<Url>& request, TargetFrame target,
                                    const Url& page) {
    if (leavesForTheWeb(request, page) && target != TargetFrame::sub)
        return NavigationDecision::openInSystem;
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
