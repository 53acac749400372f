// quillmere-connect from outside: what it prints, what it stores and how it exits, against
// manifest servers on 127.0.0.x announced on lo. ToolRun through avahi-netns.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "MainLoop.h"
#include "ManifestServer.h"
#include "TempFolder.h"

namespace qm {
namespace {

using mainloop::ChildProcess;
using mainloop::ManifestServer;
using mainloop::refusedPort;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ToolRun {
    int status = -1;
    double seconds = 0;
    std::vector<nlohmann::json> lines;
    std::string stdoutText;
    std::string stderrText;
};

class ConnectTool : public ::testing::Test {
protected:
    // Runs the tool to its end (at most 30 s), turning the main loop for the servers here.
    ToolRun run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), std::string(QM_APP_DIR) + "/quillmere-connect");
        std::string out = folder.path() + "/stdout", err = folder.path() + "/stderr";
        gint64 started = g_get_monotonic_time();
        ChildProcess tool(arguments, out, err);
        EXPECT_TRUE(tool.started());
        bool ended = mainloop::spinUntil([&] { return tool.exitStatus().has_value(); }, 30.0);
        EXPECT_TRUE(ended) << "the tool did not end";
        tool.stop();
        ToolRun result;
        result.status = tool.exitStatus().value_or(-1);
        result.seconds = static_cast<double>(g_get_monotonic_time() - started) / 1e6;
        result.stdoutText = readFile(out);
        result.stderrText = readFile(err);
        std::istringstream lines(result.stdoutText);
        for (std::string line; std::getline(lines, line);) {
            auto json = nlohmann::json::parse(line, nullptr, false);
            EXPECT_TRUE(json.is_object()) << line;
            for (const char* key : {"phase", "mode", "status", "lastError", "lastAddress", "found"})
                EXPECT_TRUE(json.contains(key)) << key << " missing in " << line;
            result.lines.push_back(json);
        }
        return result;
    }

    std::string settingsPath() const { return folder.path() + "/settings.ini"; }

    // Ends an announcement and waits until the daemon's cache no longer holds it, so that
    // the next test does not find a server of this one.
    void withdraw(ChildProcess& announcement, const std::string& name) {
        announcement.stop();
        std::string listing = folder.path() + "/browse";
        bool gone = mainloop::spinUntil(
            [&] {
                ChildProcess browse({"avahi-browse", "--terminate", "--parsable", "--no-db-lookup",
                                     "_quillmere._tcp"},
                                    listing);
                mainloop::spinUntil([&] { return browse.exitStatus().has_value(); }, 5.0);
                return readFile(listing).find(name) == std::string::npos;
            },
            10.0);
        EXPECT_TRUE(gone) << name << " is still announced";
    }

    fakes::TempFolder folder;
};

TEST_F(ConnectTool, ConnectsToAnAnnouncedServerAndRemembersIt) {
    ManifestServer desk({{"/manifest.webmanifest", {200, R"({"name": "Quillmere"})", ""}}},
                        "127.0.0.7");
    ASSERT_TRUE(desk.listening());
    std::string port = std::to_string(desk.port());
    ChildProcess announcement({"avahi-publish-service", "Quillmere on Desk", "_quillmere._tcp", "9",
                               "ip=127.0.0.7", "port=" + port});

    ToolRun result = run({"--mode", "pc", "--settings", settingsPath()});
    ASSERT_EQ(result.status, 0) << result.stdoutText << result.stderrText;
    ASSERT_GE(result.lines.size(), 2u);
    EXPECT_EQ(result.lines.front()["phase"], "finding");
    EXPECT_EQ(result.lines.front()["status"], "Looking for the Quillmere computer…");
    const auto& last = result.lines.back();
    EXPECT_EQ(last["phase"], "connected");
    EXPECT_EQ(last["url"], "http://127.0.0.7:" + port + "/");
    EXPECT_EQ(last["mode"], "pc");
    EXPECT_EQ(last["lastAddress"], "127.0.0.7:" + port);
    ASSERT_EQ(last["found"].size(), 1u) << last.dump();
    EXPECT_EQ(last["found"][0]["id"], "Quillmere on Desk");
    EXPECT_EQ(last["found"][0]["name"], "Desk");
    EXPECT_EQ(last["found"][0]["urls"], nlohmann::json::array({"http://127.0.0.7:" + port + "/"}));
    EXPECT_GE(desk.hits("/manifest.webmanifest"), 1);

    std::string settings = readFile(settingsPath());
    EXPECT_NE(settings.find("[settings]"), std::string::npos) << settings;
    EXPECT_NE(settings.find("qmMode=pc"), std::string::npos) << settings;
    EXPECT_NE(settings.find("qmAddress=127.0.0.7:" + port), std::string::npos) << settings;
    withdraw(announcement, "Desk");
}

TEST_F(ConnectTool, EndsUnreachableAfterTheSecondPass) {
    std::string base = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/";
    std::string failure = base + ": Could not connect to 127.0.0.1: Connection refused";
    folder.addFile("settings.ini",
                   "[settings]\nqmMode=pc\nqmAddress=" + base.substr(7, base.size() - 8) + "\n");

    ToolRun result = run({"--mode", "pc", "--settings", settingsPath()});
    EXPECT_EQ(result.status, 1) << result.stdoutText << result.stderrText;
    ASSERT_EQ(result.lines.size(), 2u) << result.stdoutText;
    EXPECT_EQ(result.lines[0]["phase"], "finding");
    EXPECT_EQ(result.lines[1]["phase"], "unreachable");
    EXPECT_EQ(result.lines[1]["status"], "Looking for the Quillmere computer…");
    EXPECT_EQ(result.lines[1]["lastError"], failure);
    EXPECT_EQ(result.stderrText, "Quillmere: " + failure + "\n");
    // The second pass waits four seconds after the first came up empty.
    EXPECT_GE(result.seconds, 4.0);
}

TEST_F(ConnectTool, TriesATypedAddressInsteadOfTheRunningAttempt) {
    ManifestServer desk({{"/manifest.webmanifest", {200, "Quillmere", ""}}}, "127.0.0.8");
    ASSERT_TRUE(desk.listening());
    std::string address = "127.0.0.8:" + std::to_string(desk.port());

    ToolRun result = run({"--mode", "pc", "--settings", settingsPath(), " " + address + " "});
    EXPECT_EQ(result.status, 0) << result.stdoutText << result.stderrText;
    ASSERT_EQ(result.lines.size(), 3u) << result.stdoutText;
    EXPECT_EQ(result.lines[1]["status"], "Trying 127.0.0.8…");
    EXPECT_EQ(result.lines[2]["phase"], "connected");
    EXPECT_EQ(result.lines[2]["url"], "http://" + address + "/");
    EXPECT_EQ(result.lines[2]["lastAddress"], address);
}

#ifndef QM_SANITIZED
// The real engine in the tool's own process, on 127.0.0.1:8080 of this private network. Its
// data folder goes to a home of the test's own.
TEST_F(ConnectTool, DirectModeStartsTheEngineAndConnectsToIt) {
    std::string home = folder.path() + "/home";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);

    ToolRun result = run({"--mode", "direct", "--settings", settingsPath()});
    ASSERT_EQ(result.status, 0) << result.stdoutText << result.stderrText;
    ASSERT_GE(result.lines.size(), 2u) << result.stdoutText;
    EXPECT_EQ(result.lines.front()["phase"], "finding");
    EXPECT_EQ(result.lines.front()["status"], "Starting Quillmere on this iPad…");
    EXPECT_EQ(result.lines.back()["phase"], "connected");
    EXPECT_EQ(result.lines.back()["url"], "http://127.0.0.1:8080/");
    EXPECT_EQ(result.lines.back()["mode"], "direct");
    EXPECT_TRUE(g_file_test((home + "/Documents/Quillmere").c_str(), G_FILE_TEST_IS_DIR));
}
#endif

TEST_F(ConnectTool, RefusesArgumentsItDoesNotKnow) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--mode", "PC"}, {"--mode"}, {"--settings"}, {"--frobnicate"}, {"a", "b"}}) {
        ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 2) << arguments[0];
        EXPECT_EQ(result.stdoutText, "");
        EXPECT_EQ(result.stderrText.rfind("usage: quillmere-connect", 0), 0u) << result.stderrText;
    }
}

} // namespace
} // namespace qm
