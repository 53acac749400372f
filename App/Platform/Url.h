#pragma once
// An absolute URL as a value (parsed components plus the absolute string), and the
// components of a URL reference for building one piece by piece.
#include <optional>
#include <string>

namespace qm {

class Url;

// The parts of a URL reference, still percent-encoded as written. A part that is
// absent is std::nullopt; `port` is absent when the reference names none.
struct UrlComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Splits a URL reference (absolute or relative). Nothing when the text holds
    // characters a URI may not hold, or does not split.
    static std::optional<UrlComponents> parse(const std::string& reference);
    // The absolute URL of these parts; nothing when they do not form one.
    std::optional<Url> url() const;
};

class Url {
public:
    // Absolute URLs only (a scheme is required); nothing for anything else.
    static std::optional<Url> parse(const std::string& text);
    // file:// URL of an absolute local path; a directory URL ends in "/".
    static Url fileUrl(const std::string& path, bool isDirectory = false);

    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return parts_.scheme.value(); }
    const std::optional<std::string>& host() const { return parts_.host; }
    const std::optional<int>& port() const { return parts_.port; }
    const std::string& path() const { return parts_.path; }
    const std::optional<std::string>& query() const { return parts_.query; }
    const std::optional<std::string>& fragment() const { return parts_.fragment; }
    const UrlComponents& components() const { return parts_; }
    bool isFileUrl() const { return scheme() == "file"; }
    // Local path of a file URL, percent-decoded.
    std::string filePath() const;

    // RFC 3986 relative resolution of `reference` against this URL.
    std::optional<Url> resolve(const std::string& reference) const;
    // "a/b/" + "c" gives "a/b/c"; "a/b" + "c" gives "a/b/c".
    Url appendingPathComponent(const std::string& component) const;
    // "a/b/c" gives "a/b/"; "a/b/" gives "a/".
    Url deletingLastPathComponent() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }
    bool operator!=(const Url& other) const { return text_ != other.text_; }

private:
    Url(std::string text, UrlComponents parts) : text_(std::move(text)), parts_(std::move(parts)) {}
    std::string text_;
    UrlComponents parts_;
    friend struct UrlComponents;
};

} // namespace qm
