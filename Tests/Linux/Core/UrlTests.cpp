/*
 * Checks URL parsing, building, path editing, reference resolution and file paths by comparing
 * exact strings. The table rows go through Url::parse and then through the component getters,
 * while the later tests start from UrlComponents or a base Url and look mostly at absoluteString
 * of what comes back. Refused input shows as an empty result, so a test asserts the optional
 * before it reads through it. The tests share no state and need no order among themselves.
 */
#include "Url.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    const char* scheme;
    std::optional<std::string> host;
    std::optional<int> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

class UrlParse : public testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, SplitsIntoComponents) {
    const auto& c = GetParam();
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    // Parsing must not normalise: the text comes back as given, escapes included, and path() keeps
    // "%20" undecoded.
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
}

// The lambda turns each row's name into the test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Examples, UrlParse,
    testing::Values(
        ParseCase{
            "HostAndPort", "http://192.168.1.20:8080/", "http", "192.168.1.20", 8080, "/", {}, {}},
        ParseCase{"Https", "https://10.0.0.5/app/", "https", "10.0.0.5", {}, "/app/", {}, {}},
        ParseCase{"QueryAndFragment",
                  "http://10.0.0.5/x?y=1#z",
                  "http",
                  "10.0.0.5",
                  {},
                  "/x",
                  "y=1",
                  "z"},
        ParseCase{"EscapedPath", "http://h:1/a%20b/", "http", "h", 1, "/a%20b/", {}, {}},
        ParseCase{"Ipv6", "http://[::1]:8080/", "http", "::1", 8080, "/", {}, {}},
        ParseCase{"File", "file:///tmp/a%20b.html", "file", "", {}, "/tmp/a%20b.html", {}, {}},
        ParseCase{"NoAuthority", "about:blank", "about", {}, {}, "blank", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlParseRejects, WhatIsNoAbsoluteUrl) {
    // The first three have no scheme. The others have a raw space in host or path, raw non-ASCII
    // bytes, an escape with non-hex digits, an escape cut short, and a port too big for an int.
    for (const char* text : {"", "192.168.1.20", "/relative/path", "http:// 10.0.0.5:8080/",
                             "http://10.0.0.5:8080/a b", "http://caf\xc3\xa9/", "http://h/%zz",
                             "http://h/%4", "http://h:99999999999/"})
        EXPECT_FALSE(Url::parse(text)) << '"' << text << '"';
}

TEST(UrlComponents, RoundTripsThroughUrl) {
    UrlComponents parts;
    parts.scheme = "http";
    // The host goes in without brackets; url() adds them, because the colons of "::1" would
    // otherwise run into the one before the port.
    parts.host = "::1";
    parts.port = 9000;
    parts.path = "/x/";
    auto url = parts.url();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "http://[::1]:9000/x/");
    EXPECT_EQ(url->host(), "::1");
}

TEST(UrlComponents, RefusesPartsThatFormNoUrl) {
    UrlComponents noScheme;
    noScheme.host = "h";
    EXPECT_FALSE(noScheme.url());

    UrlComponents relativePathWithHost;
    relativePathWithHost.scheme = "http";
    relativePathWithHost.host = "h";
    relativePathWithHost.path = "x";
    EXPECT_FALSE(relativePathWithHost.url());

    UrlComponents badPort;
    badPort.scheme = "http";
    badPort.host = "h";
    // 65535 is the highest port number.
    badPort.port = 70000;
    EXPECT_FALSE(badPort.url());

    UrlComponents authorityLookalike;
    authorityLookalike.scheme = "x";
    authorityLookalike.path = "//evil/";
    EXPECT_FALSE(authorityLookalike.url());
}

TEST(UrlComponents, ParsesReferencesWithoutScheme) {
    // Unlike Url::parse, this accepts text without a scheme, but a raw space still makes it fail.
    auto parts = UrlComponents::parse("//h:5/p?q");
    ASSERT_TRUE(parts);
    EXPECT_FALSE(parts->scheme);
    EXPECT_EQ(parts->host, "h");
    EXPECT_EQ(parts->port, 5);
    EXPECT_EQ(parts->path, "/p");
    EXPECT_EQ(parts->query, "q");
    EXPECT_FALSE(UrlComponents::parse("a b"));
}

TEST(UrlPaths, AppendAndDeleteComponents) {
    struct Case {
        const char* base;
        const char* appended;
        const char* deleted;
    };
    // Appending adds a slash only where the path lacks one and keeps query and fragment. Deleting
    // drops the last component together with query and fragment, so "/a/b?q#f" becomes "/a/", and
    // the root stays the root.
    for (const Case& c : {
             Case{"http://h:1/", "http://h:1/manifest.webmanifest", "http://h:1/"},
             Case{"http://h:1/x/", "http://h:1/x/manifest.webmanifest", "http://h:1/"},
             Case{"http://h:1/a/b", "http://h:1/a/b/manifest.webmanifest", "http://h:1/a/"},
             Case{"http://h:1/a/b?q#f", "http://h:1/a/b/manifest.webmanifest?q#f", "http://h:1/a/"},
         }) {
        auto url = Url::parse(c.base);
        ASSERT_TRUE(url) << c.base;
        EXPECT_EQ(url->appendingPathComponent("manifest.webmanifest").absoluteString(), c.appended);
        EXPECT_EQ(url->deletingLastPathComponent().absoluteString(), c.deleted);
    }
}

TEST(UrlResolve, FollowsRfc3986) {
    auto base = Url::parse("http://h:8080/a/b/c");
    ASSERT_TRUE(base);
    struct Case {
        const char* reference;
        const char* resolved;
    };
    // A relative path replaces what follows the last slash of the base: "/a/b/c" with "d" gives
    // "/a/b/d", and "../d" also takes away "b". "?q" keeps the whole path, "//other/x" keeps only
    // the scheme.
    for (const Case& c : {Case{"d", "http://h:8080/a/b/d"}, Case{"../d", "http://h:8080/a/d"},
                          Case{"/d", "http://h:8080/d"}, Case{"?q", "http://h:8080/a/b/c?q"},
                          Case{"//other/x", "http://other/x"}, Case{"https://x/", "https://x/"}}) {
        auto url = base->resolve(c.reference);
        ASSERT_TRUE(url) << c.reference;
        EXPECT_EQ(url->absoluteString(), c.resolved) << c.reference;
    }
    EXPECT_FALSE(base->resolve("a b"));
}

TEST(UrlFile, EscapesAndUnescapesPaths) {
    Url file = Url::fileUrl("/opt/Quillmere/demo/index 1.html");
    EXPECT_TRUE(file.isFileUrl());
    EXPECT_EQ(file.absoluteString(), "file:///opt/Quillmere/demo/index%201.html");
    EXPECT_EQ(file.filePath(), "/opt/Quillmere/demo/index 1.html");
    auto reparsed = Url::parse(file.absoluteString());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->filePath(), "/opt/Quillmere/demo/index 1.html");

    // The flag asks for a folder URL, which ends in exactly one slash whether or not the path had
    // it.
    EXPECT_EQ(Url::fileUrl("/opt/web", true).absoluteString(), "file:///opt/web/");
    EXPECT_EQ(Url::fileUrl("/opt/web/", true).absoluteString(), "file:///opt/web/");
}

} // namespace
} // namespace qm
