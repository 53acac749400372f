// The web screen's navigation table, row by row, the read access of a file page and the
// application name the page sees in its user agent.
#include <gtest/gtest.h>

#include "NavigationPolicy.h"

namespace qm {
namespace {

struct PolicyCase {
    const char* name;
    const char* page;
    const char* request; // nullptr: the navigation has no URL
    TargetFrame target;
    NavigationDecision expected;
};

class NavigationPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(NavigationPolicyTable, DecidesAsTheTableSays) {
    const PolicyCase& c = GetParam();
    std::optional<Url> request;
    if (c.request)
        request = Url::parse(c.request).value();
    EXPECT_EQ(decideNavigation(request, c.target, Url::parse(c.page).value()), c.expected);
}

constexpr const char* desk = "http://192.168.1.20:8080/";
constexpr const char* demo = "file:///opt/Quillmere/demo/index.html";
using T = TargetFrame;
using D = NavigationDecision;

INSTANTIATE_TEST_SUITE_P(
    Rows, NavigationPolicyTable,
    ::testing::Values(
        PolicyCase{"NoUrl", desk, nullptr, T::main, D::allow},
        PolicyCase{"SameHostOtherPort", desk, "http://192.168.1.20:3000/x", T::main, D::allow},
        PolicyCase{"SameHostOtherScheme", desk, "https://192.168.1.20/", T::none, D::allow},
        PolicyCase{"OtherHostHttpsMainFrame", desk, "https://example.org/", T::main,
                   D::openInSystem},
        PolicyCase{"OtherHostHttpMainFrame", desk, "http://example.org/", T::main, D::openInSystem},
        PolicyCase{"OtherHostInSubframe", desk, "https://example.org/", T::sub, D::allow},
        PolicyCase{"OtherHostNoTargetFrame", desk, "http://example.org/", T::none, D::openInSystem},
        PolicyCase{"HostsCompareCaseSensitively", "http://desk.local:8080/",
                   "http://DESK.local:8080/", T::main, D::openInSystem},
        PolicyCase{"OtherHostOtherScheme", desk, "ftp://example.org/file", T::main, D::allow},
        PolicyCase{"MailTo", desk, "mailto:desk@example.org", T::none, D::allow},
        PolicyCase{"AboutBlankInFrame", desk, "about:blank", T::sub, D::allow},
        PolicyCase{"AboutBlankInMainFrame", desk, "about:blank", T::main, D::allow},
        PolicyCase{"FilePageOwnFile", demo, "file:///opt/Quillmere/demo/desk.js", T::main,
                   D::allow},
        PolicyCase{"FilePageHostlessUrl", demo, "data:text/html,hi", T::main, D::allow},
        PolicyCase{"FilePageWebLinkMainFrame", demo, "https://example.org/", T::main,
                   D::openInSystem},
        PolicyCase{"FilePageWebLinkInFrame", demo, "http://127.0.0.1:8080/", T::sub, D::allow}),
    [](const auto& info) { return std::string(info.param.name); });

struct AccessCase {
    const char* request;
    bool within;
};

class FilePageReadAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(FilePageReadAccess, ReachesItsOwnFolderOnly) {
    Url page = Url::parse(demo).value();
    EXPECT_EQ(withinReadAccess(Url::parse(GetParam().request).value(), page), GetParam().within)
        << GetParam().request;
}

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
    EXPECT_TRUE(withinReadAccess(Url::parse("file:///etc/passwd").value(), page));
}

struct NameCase {
    std::optional<std::string> version;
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
