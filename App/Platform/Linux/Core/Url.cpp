// Url and UrlComponents on GLib's GUri. Parts stay percent-encoded as written
// (G_URI_FLAGS_ENCODED); the character check before splitting rejects what RFC 3986
// does not allow in a URI reference (blanks, non-ASCII, stray "%").
#include "Url.h"

#include <glib.h>

#include <memory>

namespace qm {
namespace {

// Turns text into URL parts and back, with GLib doing the splitting, joining and resolving. Text
// passes the character check, is split into parts, and becomes a Url only if it has a scheme.
// Changes to a Url are made on a copy of its parts, which url() joins and parses again, so text
// and parts stay in step; if that fails, the path edits return the URL unchanged.
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Takes ownership of a GLib string and frees it after copying. Null means the part is absent,
// which differs from empty: "a?" has an empty query, "a" has none.
std::optional<std::string> text(char* p) {
    GText owned(p);
    if (!p)
        return std::nullopt;
    return std::string(p);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validReference(const std::string& s) {
    static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            continue;
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while
            // "%41" passes. The digits themselves are then checked as ordinary characters by the
            // next rounds.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return false;
            continue;
        }
        if (allowed.find(c) == std::string::npos)
            return false;
    }
    return true;
}

} // namespace

std::optional<UrlComponents> UrlComponents::parse(const std::string& reference) {
    if (!validReference(reference))
        return std::nullopt;
    char *scheme = nullptr, *user = nullptr, *host = nullptr, *path = nullptr,
         *query = nullptr, *fragment = nullptr;
    int port = -1;
    GError* error = nullptr;
    if (!g_uri_split(reference.c_str(), G_URI_FLAGS_ENCODED, &scheme, &user, &host, &port, &path,
                     &query, &fragment, &error)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    UrlComponents parts;
    parts.scheme = text(scheme);
    parts.user = text(user);
    parts.host = text(host);
    // GLib reports a missing port as -1, which leaves the optional unset.
    if (port >= 0)
        parts.port = port;
    parts.path = text(path).value_or("");
    parts.query = text(query);
    parts.fragment = text(fragment);
    return parts;
}

std::optional<Url> UrlComponents::url() const {
    if (!scheme || scheme->empty())
        return std::nullopt;
    if (port && (*port < 0 || *port > 65535))
        return std::nullopt;
    // With an authority the path must be empty or absolute; without one it must not
    // start with "//", which would read as an authority.
    if (host && !path.empty() && path[0] != '/')
        return std::nullopt;
    if (!host && path.rfind("//", 0) == 0)
        return std::nullopt;
    GText joined(g_uri_join(G_URI_FLAGS_ENCODED, scheme->c_str(), user ? user->c_str() : nullptr,
                            host ? host->c_str() : nullptr, port ? *port : -1, path.c_str(),
                            query ? query->c_str() : nullptr,
                            fragment ? fragment->c_str() : nullptr));
    if (!joined)
        return std::nullopt;
    // The encoded flag joins parts as they stand, so parsing again is what refuses a part holding,
    // say, a blank.
    return Url::parse(joined.get());
}

std::optional<Url> Url::parse(const std::string& text) {
    auto parts = UrlComponents::parse(text);
    if (!parts || !parts->scheme || parts->scheme->empty())
        return std::nullopt;
    return Url(text, std::move(*parts));
}

Url Url::fileUrl(const std::string& path, bool isDirectory) {
    // The path is taken as plain text, so "/a b" becomes "/a%20b" and a literal "%" becomes "%25";
    // non-ASCII bytes are escaped too.
    GText escaped(g_uri_escape_string(path.c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH, FALSE));
    std::string p = escaped.get();
    if (isDirectory && (p.empty() || p.back() != '/'))
        p += '/';
    UrlComponents parts;
    parts.scheme = "file";
    parts.host = "";
    parts.path = p;
    return Url("file://" + p, std::move(parts));
}

std::string Url::filePath() const {
    // Null comes back for a malformed escape or an encoded NUL (%00); the path is then returned
    // still encoded.
    GText decoded(g_uri_unescape_string(parts_.path.c_str(), nullptr));
    return decoded ? std::string(decoded.get()) : parts_.path;
}

std::optional<Url> Url::resolve(const std::string& reference) const {
    if (!validReference(reference))
        return std::nullopt;
    GError* error = nullptr;
    GText resolved(
        g_uri_resolve_relative(text_.c_str(), reference.c_str(), G_URI_FLAGS_ENCODED, &error));
    if (!resolved) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return Url::parse(resolved.get());
}

Url Url::appendingPathComponent(const std::string& component) const {
    UrlComponents parts = parts_;
    if (parts.path.empty() || parts.path.back() != '/')
        parts.path += '/';
    // The component is added as written, so it must already be percent-encoded. "/a" and "/a/"
    // both give "/a/b" for "b", and any query and fragment are kept.
    parts.path += component;
    auto url = parts.url();
    return url ? *url : *this;
}

Url Url::deletingLastPathComponent() const {
    UrlComponents parts = parts_;
    std::string path = parts.path;
    // One trailing slash is dropped first, so that a folder loses its own name: "/a/b/" becomes
    // "/a/b", then "/a/". The size test keeps the root "/" as it is.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.rfind('/');
    parts.path = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    parts.query.reset();
    parts.fragment.reset();
    auto url = parts.url();
    return url ? *url : *this;
}

} // namespace qm
