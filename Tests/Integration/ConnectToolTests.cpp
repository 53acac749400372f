// quillmere-connect from outside: what it prints, what it stores and how it exits, against
// manifest servers on 127.0.0.x announced on lo. ToolRun through avahi-netns.sh.
#include <gtest/gtest.h>

#include <filesystem>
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

// Runs quillmere-connect as a child process and checks its exit status, its JSON lines, its error
// text and the settings it leaves behind. run() sends the output to files in the test's own
// folder, turns the main loop until the program ends and then parses what it wrote. The manifest
// servers live in the test process and answer on that same loop, so a test that blocked instead
// would leave the tool without answers. Announcements go through a daemon that outlives a single
// test, which is why they are withdrawn at the end. A file that cannot be opened reads as empty
// text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one run left behind, with one JSON value in lines for each line of stdout; a status of -1
// means the tool never gave one.
struct ToolRun {
    int status = -1;
    double seconds = 0;
    std::vector<nlohmann::json> lines;
    std::string stdoutText;
    std::string stderrText;
};

class ConnectTool : public ::testing::Test {
protected:
    // Runs the tool (of the build's app folder unless `program` names another) to its end, at
    // most 30 s, turning the main loop for the servers here.
    ToolRun run(std::vector<std::string> arguments,
                const std::string& program = std::string(QM_APP_DIR) + "/quillmere-connect") {
        // The program's path goes first, as argv[0], which is also what ChildProcess starts.
        arguments.insert(arguments.begin(), program);
        std::string out = folder.path() + "/stdout", err = folder.path() + "/stderr";
        gint64 started = g_get_monotonic_time();
        ChildProcess tool(arguments, out, err);
        EXPECT_TRUE(tool.started());
        bool ended = mainloop::spinUntil([&] { return tool.exitStatus().has_value(); }, 30.0);
        EXPECT_TRUE(ended) << "the tool did not end";
        // Does nothing if the tool has ended. After a timeout it ends the tool and fills in the
        // status, for example 128 + 15 = 143 for one ended by SIGTERM.
        tool.stop();
        ToolRun result;
        result.status = tool.exitStatus().value_or(-1);
        result.seconds = static_cast<double>(g_get_monotonic_time() - started) / 1e6;
        // Read only once the process is gone, so the files hold everything it wrote.
        result.stdoutText = readFile(out);
        result.stderrText = readFile(err);
        std::istringstream lines(result.stdoutText);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off, a line that is not JSON gives a discarded value, which is no
            // object and so fails the check below with the line in its message.
            auto json = nlohmann::json::parse(line, nullptr, false);
            EXPECT_TRUE(json.is_object()) << line;
            for (const char* key : {"phase", "mode", "status", "lastError", "lastAddress", "found"})
                EXPECT_TRUE(json.contains(key)) << key << " missing in " << line;
            result.lines.push_back(json);
        }
        return result;
    }

    std::string settingsPath() const { return folder.path() + "/settings.ini"; }

    // The engine's data folder goes to a home of the test's own, not the user's.
    void useOwnHome() {
        std::string home = folder.path() + "/home";
        setenv("HOME", home.c_str(), 1);
        // Set as well as HOME, since a value inherited from the user would otherwise still point
        // to the user's own configuration. Child processes get both through the environment.
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    }

    // Ends an announcement and waits until the daemon's cache no longer holds it, so that
    // the next test does not find a server of this one.
    void withdraw(ChildProcess& announcement, const std::string& name) {
        announcement.stop();
        std::string listing = folder.path() + "/browse";
        bool gone = mainloop::spinUntil(
            [&] {
                // A new listing for each try: avahi-browse ends by itself after the known entries,
                // and ChildProcess empties the file before it writes to it.
                ChildProcess browse({"avahi-browse", "--terminate", "--parsable", "--no-db-lookup",
                                     "_quillmere._tcp"},
                                    listing);
                mainloop::spinUntil([&] { return browse.exitStatus().has_value(); }, 5.0);
                // The name is looked for as plain text, and parsable output escapes spaces, so
                // callers pass a single word such as Desk.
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
    // The service itself is announced with port 9, while the TXT entries give the address and port
    // of the server above; connecting there shows that the TXT entries were used.
    ChildProcess announcement({"avahi-publish-service", "Quillmere on Desk", "_quillmere._tcp", "9",
                               "ip=127.0.0.7", "port=" + port});

    ToolRun result = run({"--mode", "pc", "--settings", settingsPath()});
    ASSERT_EQ(result.status, 0) << result.stdoutText << result.stderrText;
    // Only the first and last lines are fixed, since the number of lines between them may vary
    // with how the search goes.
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
    // The shown name is the part after "Quillmere on ", while the id keeps the whole service name.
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
    // Exactly two lines: the second pass over the addresses prints none of its own.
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
    // The body is plain text here and JSON in the announced case; the tool connects to both.
    ManifestServer desk({{"/manifest.webmanifest", {200, "Quillmere", ""}}}, "127.0.0.8");
    ASSERT_TRUE(desk.listening());
    std::string address = "127.0.0.8:" + std::to_string(desk.port());

    // The blanks around the address have to be gone in the url and lastAddress checked below.
    ToolRun result = run({"--mode", "pc", "--settings", settingsPath(), " " + address + " "});
    EXPECT_EQ(result.status, 0) << result.stdoutText << result.stderrText;
    ASSERT_EQ(result.lines.size(), 3u) << result.stdoutText;
    // The status names only the host, while lastAddress keeps the port.
    EXPECT_EQ(result.lines[1]["status"], "Trying 127.0.0.8…");
    EXPECT_EQ(result.lines[2]["phase"], "connected");
    EXPECT_EQ(result.lines[2]["url"], "http://" + address + "/");
    EXPECT_EQ(result.lines[2]["lastAddress"], address);
}

// The real engine in the tool's own process, on 127.0.0.1:8080 of this private network. Its
// data folder goes to a home of the test's own.
TEST_F(ConnectTool, DirectModeStartsTheEngineAndConnectsToIt) {
    useOwnHome();

    ToolRun result = run({"--mode", "direct", "--settings", settingsPath()});
    ASSERT_EQ(result.status, 0) << result.stdoutText << result.stderrText;
    ASSERT_GE(result.lines.size(), 2u) << result.stdoutText;
    EXPECT_EQ(result.lines.front()["phase"], "finding");
    EXPECT_EQ(result.lines.front()["status"], "Starting Quillmere on this device…");
    EXPECT_EQ(result.lines.back()["phase"], "connected");
    EXPECT_EQ(result.lines.back()["url"], "http://127.0.0.1:8080/");
    EXPECT_EQ(result.lines.back()["mode"], "direct");
    // The folder under the test's home shows that the engine ran with the changed environment and
    // not with the user's home.
    EXPECT_TRUE(
        g_file_test((folder.path() + "/home/Documents/Quillmere").c_str(), G_FILE_TEST_IS_DIR));
}

// An app folder of the test's own beside the build's: a copy of the tool (the app folder is
// found from the executable), the build's runtime and web folder, and `script` as main.js.
std::string appFolderWithScript(const fakes::TempFolder& folder, const std::string& script) {
    namespace fs = std::filesystem;
    std::string app = folder.addFolder("app");
    // Copied, not linked, so that the executable's own path lies in this folder and leads the tool
    // to the script here; the runtime and web folder can be links.
    fs::copy_file(QM_APP_DIR "/quillmere-connect", app + "/quillmere-connect");
    fs::permissions(app + "/quillmere-connect", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_directories(app + "/Frameworks");
    fs::create_symlink(QM_APP_DIR "/Frameworks/NodeMobile.framework",
                       app + "/Frameworks/NodeMobile.framework");
    fs::create_symlink(QM_APP_DIR "/web", app + "/web");
    folder.addFile("app/nodejs-project/main.js", script);
    return app + "/quillmere-connect";
}

// A script that fails, however it fails, stops only the engine: the tool lives on to report
// the exit status as the model's failure and ends as after any unreachable attempt.
TEST_F(ConnectTool, DirectModeReportsAFailingEngineScriptAndOutlivesIt) {
    // The status is the engine's, as named in the error text; the tool's own exit status is 1 in
    // every case.
    struct Case {
        const char* label;
        const char* script;
        int status;
    };
    // Explicit exits use 3, 4 and 5, so that a status passed on can be told from the 1 of an
    // uncaught error. The serving case opens the port first and exits 100 ms later, so the engine
    // stops after it could already be reached.
    const Case cases[] = {
        {"throw while loading", "throw new Error('broken on purpose');\n", 1},
        {"process.exit", "process.exit(3);\n", 3},
        {"missing package", "require('no-such-package');\n", 1},
        {"syntax error", "function (\n", 1},
        {"exit while serving",
         "require('node:http').createServer().listen(8080, '127.0.0.1',"
         " () => setTimeout(() => process.exit(4), 100));\n",
         4},
        {"throw while serving", "setTimeout(() => { throw new Error('later'); }, 100);\n", 1},
        {"unhandled rejection", "Promise.reject(new Error('nobody waits for this'));\n", 1},
        {"exitCode at the end", "process.exitCode = 5;\n", 5},
    };
    useOwnHome();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's folder, as copy_file fails when the target is already there.
        folder.remove("app");
        std::string tool = appFolderWithScript(folder, c.script);
        ToolRun result = run({"--mode", "direct", "--settings", settingsPath()}, tool);
        std::string code = std::to_string(c.status);
        EXPECT_EQ(result.status, 1) << result.stdoutText << result.stderrText;
        ASSERT_FALSE(result.lines.empty()) << result.stderrText;
        EXPECT_EQ(result.lines.back()["phase"], "unreachable");
        EXPECT_EQ(result.lines.back()["status"], "Quillmere couldn’t start on this device.");
        EXPECT_EQ(result.lines.back()["lastError"], "The engine stopped (" + code + ").");
        EXPECT_NE(result.stderrText.find("Quillmere: the engine stopped (" + code + ")\n"),
                  std::string::npos)
            << result.stderrText;
    }
}

TEST_F(ConnectTool, RefusesArgumentsItDoesNotKnow) {
    // In turn: a mode in the wrong case, two options without their value, an unknown option, and
    // two addresses where one is allowed.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--mode", "PC"}, {"--mode"}, {"--settings"}, {"--frobnicate"}, {"a", "b"}}) {
        ToolRun result = run(arguments);
        EXPECT_EQ(result.status, 2) << arguments[0];
        EXPECT_EQ(result.stdoutText, "");
        // rfind from position 0 finds only a match at the very start, so the usage text must come
        // before anything else on stderr.
        EXPECT_EQ(result.stderrText.rfind("usage: quillmere-connect", 0), 0u) << result.stderrText;
    }
}

} // namespace
} // namespace qm
