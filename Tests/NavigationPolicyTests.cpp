// The web screen's navigation table, row by row, the read access of a file page and the
// application name the page sees in its user agent.
#include <gtest/gtest.h>

#include "NavigationPolicy.h"

namespace qm {
namespace {

struct PolicyCase {
    const char* name;
    // The URL of the page that the navigation starts from; the request's host is compared with the
    // host of this one.
    const char* page;
    const char* request; // nullptr: the navigation has no URL
    // For another host and for mailto, `none` gets the same answers as `main`. It is `sub` that
    // differs, since a subframe may show another host.
    TargetFrame target;
    bool byPerson; // the action's user gesture: a click or key rather than the page's script
    NavigationDecision expected;
};

class NavigationPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(NavigationPolicyTable, DecidesAsTheTableSays) {
    const PolicyCase& c = GetParam();
    // Stays empty for a null request, so the policy sees a navigation without a URL rather than
    // one whose URL is an empty text.
    std::optional<Url> request;
    if (c.request)
        request = Url::parse(c.request).value();
    EXPECT_EQ(decideNavigation(request, c.target, Url::parse(c.page).value(), c.byPerson),
              c.expected);
}

// Its port does not take part in the comparison: a request to port 3000 on the same host is
// allowed, and so is https there.
constexpr const char* desk = "http://192.168.1.20:8080/";
// A file page has no web host to match, so a web link in its main frame leaves for the system,
// while its own files and a data URL stay in the view.
constexpr const char* demo = "file:///opt/Quillmere/demo/index.html";
using T = TargetFrame;
using D = NavigationDecision;
// Names for the `byPerson` column, so that a row tells who acted.
constexpr bool person = true, script = false;

INSTANTIATE_TEST_SUITE_P(
    Rows, NavigationPolicyTable,
    ::testing::Values(
        PolicyCase{"NoUrl", desk, nullptr, T::main, script, D::allow},
        PolicyCase{"SameHostOtherPort", desk, "http://192.168.1.20:3000/x", T::main, script,
                   D::allow},
        PolicyCase{"SameHostOtherScheme", desk, "https://192.168.1.20/", T::none, person, D::allow},
        PolicyCase{"OtherHostHttpsMainFrame", desk, "https://example.org/", T::main, person,
                   D::openInSystem},
        PolicyCase{"OtherHostHttpMainFrame", desk, "http://example.org/", T::main, person,
                   D::openInSystem},
        // A script's own navigation to another host opens nothing.
        PolicyCase{"OtherHostMainFrameByScript", desk, "http://example.org/", T::main, script,
                   D::cancel},
        PolicyCase{"OtherHostInSubframe", desk, "https://example.org/", T::sub, person, D::allow},
        PolicyCase{"OtherHostInSubframeByScript", desk, "https://example.org/", T::sub, script,
                   D::allow},
        PolicyCase{"OtherHostNoTargetFrame", desk, "http://example.org/", T::none, person,
                   D::openInSystem},
        PolicyCase{"OtherHostNoTargetFrameByScript", desk, "http://example.org/", T::none, script,
                   D::cancel},
        PolicyCase{"HostsCompareCaseSensitively", "http://desk.local:8080/",
                   "http://DESK.local:8080/", T::main, person, D::openInSystem},
        // What the view cannot show goes to the system, in any frame, from any host.
        PolicyCase{"Ftp", desk, "ftp://example.org/file", T::main, person, D::openInSystem},
        PolicyCase{"MailTo", desk, "mailto:desk@example.org", T::none, person, D::openInSystem},
        PolicyCase{"MailToInMainFrame", desk, "mailto:desk@example.org", T::main, person,
                   D::openInSystem},
        PolicyCase{"MailToInSubframe", desk, "mailto:desk@example.org", T::sub, person,
                   D::openInSystem},
        PolicyCase{"MailToByScript", desk, "mailto:desk@example.org", T::main, script, D::cancel},
        PolicyCase{"Tel", desk, "tel:+441234567890", T::main, person, D::openInSystem},
        PolicyCase{"AboutBlankInFrame", desk, "about:blank", T::sub, script, D::allow},
        PolicyCase{"AboutBlankInMainFrame", desk, "about:blank", T::main, script, D::allow},
        PolicyCase{"Blob", desk, "blob:http://192.168.1.20:8080/5f1d", T::main, script, D::allow},
        PolicyCase{"FilePageOwnFile", demo, "file:///opt/Quillmere/demo/desk.js", T::main, person,
                   D::allow},
        PolicyCase{"FilePageHostlessUrl", demo, "data:text/html,hi", T::main, script, D::allow},
        PolicyCase{"FilePageWebLinkMainFrame", demo, "https://example.org/", T::main, person,
                   D::openInSystem},
        PolicyCase{"FilePageWebLinkInFrame", demo, "http://127.0.0.1:8080/", T::sub, person,
                   D::allow},
        PolicyCase{"FilePageMailTo", demo, "mailto:desk@example.org", T::main, person,
                   D::openInSystem}),
    [](const auto& info) { return std::string(info.param.name); });

struct AccessCase {
    const char* request;
    // Whether the page at `demo` may read the request.
    bool within;
};

class FilePageReadAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(FilePageReadAccess, ReachesItsOwnFolderOnly) {
    Url page = Url::parse(demo).value();
    // These tests are numbered rather than named, so the URL is printed to tell which row failed.
    EXPECT_EQ(withinReadAccess(Url::parse(GetParam().request).value(), page), GetParam().within)
        << GetParam().request;
}

// The reach is the folder that holds the page, /opt/Quillmere/demo/, with what lies below it. A
// path must not pass merely because its text begins with that folder, so both `..` and its escaped
// form %2e%2e are tried. `demonstration` begins with the same letters as `demo` and shows that the
// match has to end at a slash. Requests that are not for files answer true.
INSTANTIATE_TEST_SUITE_P(
    Paths, FilePageReadAccess,
    ::testing::Values(AccessCase{"file:///opt/Quillmere/demo/index.html", true},
                      AccessCase{"file:///opt/Quillmere/demo/img/fader.png", true},
                      AccessCase{"file:///opt/Quillmere/demo/../web/index.html", false},
                      AccessCase{"file:///opt/Quillmere/demo/%2e%2e/web/index.html", false},
                      AccessCase{"file:///opt/Quillmere/demonstration/x.html", false},
                      AccessCase{"file:///etc/passwd", false},
                      AccessCase{"http://127.0.0.1:8080/", true}, AccessCase{"about:blank", true}));

TEST(NavigationPolicy, AWebPageIsNoMatterOfFileAccess) {
    Url page = Url::parse(desk).value();
    // The table above refuses this same path to the file page. The limit depends on the page's
    // scheme, and for an http page the answer is true.
    EXPECT_TRUE(withinReadAccess(Url::parse("file:///etc/passwd").value(), page));
}

struct NameCase {
    // Without a version the name carries 0, so the form of a name, a slash and a version is kept.
    std::optional<std::string> version;
    // Adds the word QuillmereDirect, for a web page and a file page alike.
    bool direct;
    const char* page;
    const char* expected;
};

class UserAgentName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UserAgentName, NamesVersionModeAndDemo) {
    const NameCase& c = GetParam();
    EXPECT_EQ(userAgentApplicationName(c.version, c.direct, Url::parse(c.page).value()),
              c.expected);
}

// The order is fixed: version, then direct, then demo, with one space between the words and none
// left over for a word that does not apply. The last row has both words; the demo word appears in
// the rows whose page is the file page.
INSTANTIATE_TEST_SUITE_P(
    Forms, UserAgentName,
    ::testing::Values(
        NameCase{"1.4", false, desk, "QuillmereApp/1.4"},
        NameCase{"1.4", true, "http://127.0.0.1:8080/", "QuillmereApp/1.4 QuillmereDirect"},
        NameCase{"1.4", false, demo, "QuillmereApp/1.4 QuillmereDemo"},
        NameCase{"2.0", true, "http://127.0.0.1:8080/", "QuillmereApp/2.0 QuillmereDirect"},
        NameCase{std::nullopt, true, "http://127.0.0.1:8080/", "QuillmereApp/0 QuillmereDirect"},
        NameCase{"1.4", true, demo, "QuillmereApp/1.4 QuillmereDirect QuillmereDemo"}));

} // namespace
} // namespace qm
