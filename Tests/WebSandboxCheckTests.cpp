// The sandbox check against stand-in bwrap programs: what it runs, and the line it gives for
// each way bwrap can fail.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "TempFolder.h"
#include "WebSandboxCheck.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Each test writes a shell script that plays bwrap into a temporary folder, hands its path and a
// made-up root folder to WebSandboxCheck::start, and compares what problem() returns with the
// exact line expected, where nullopt means nothing is wrong. Scripts leave files beside
// themselves, which show whether and how they were run. The last test never calls problem() and
// looks at the processes left once the check is destroyed.
class WebSandboxCheckTest : public testing::Test {
protected:
    // A value inherited from the caller's environment could make the check skip bwrap and hide
    // failures.
    void SetUp() override { unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); }
    void TearDown() override { unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); }

    // A stand-in bwrap running SCRIPT (sh), which gets bwrap's arguments.
    WebSandboxCheck::Setup bwrap(const std::string& script) {
        std::string path = folder.addFile("bwrap", "#!/bin/sh\n" + script + "\n");
        chmod(path.c_str(), 0755);
        // Starts without a .flatpak-info, so the tests don't depend on the machine's real root.
        folder.addFolder("root");
        return {.bwrap = path, .root = root()};
    }
    std::string root() const { return folder.path() + "/root"; }

    fakes::TempFolder folder;
};

const std::string advice = "; its pages need that sandbox, which needs user namespaces: allow "
                           "them for this user (sysctl user.max_user_namespaces above 0, "
                           "kernel.unprivileged_userns_clone=1 where the kernel has it) or run "
                           "Quillmere where they are allowed";

TEST_F(WebSandboxCheckTest, RunsBwrapWithTheWebProcesssNamespaces) {
    auto setup = bwrap("echo \"$@\" > \"$(dirname \"$0\")/arguments\"");
    EXPECT_EQ(WebSandboxCheck::start(setup).problem(), std::nullopt);
    // echo joins the arguments with single spaces, so their order counts too; the final "true" is
    // the command bwrap is to run.
    EXPECT_EQ(folder.read("arguments"), "--ro-bind / / --proc /proc --dev /dev --unshare-pid "
                                        "--unshare-uts --unshare-net --die-with-parent true\n");
}

TEST_F(WebSandboxCheckTest, SaysWhatFailedAndWhatToDo) {
    struct Case {
        const char* name;
        const char* script;
        std::string cause;
    };
    // The first case drops the trailing spaces and the second line, "more". The others write
    // nothing to standard error, so the cause comes from the exit status or the signal: $$ is the
    // script's own shell, and TRAP is 5.
    for (const Case& c : {
             Case{"bwrap's own first line",
                  "echo 'bwrap: Creating new namespace failed: nesting depth or "
                  "/proc/sys/user/max_*_namespaces exceeded (ENOSPC)  ' >&2; echo more >&2; "
                  "exit 1",
                  "bwrap: Creating new namespace failed: nesting depth or "
                  "/proc/sys/user/max_*_namespaces exceeded (ENOSPC)"},
             Case{"silent failure", "exit 3", "bwrap exited with status 3"},
             Case{"a signal", "kill -TRAP $$", "bwrap ended by signal 5"},
         }) {
        auto problem = WebSandboxCheck::start(bwrap(c.script)).problem();
        EXPECT_EQ(problem, "WebKit's sandbox cannot start here (" + c.cause + ")" + advice)
            << c.name;
    }
}

TEST_F(WebSandboxCheckTest, AsksForBubblewrapWhereItIsMissing) {
    std::string missing = folder.path() + "/no-bwrap";
    auto problem = WebSandboxCheck::start({.bwrap = missing, .root = folder.path()}).problem();
    EXPECT_EQ(problem, "WebKit's sandbox cannot start here (" + missing +
                           ": No such file or directory); install bubblewrap, which it runs");
}

TEST_F(WebSandboxCheckTest, AsksNothingWhereWebKitRunsNoBwrap) {
    // A run would show twice: as the file "ran" and, through exit 1, as a problem.
    auto setup = bwrap("touch \"$(dirname \"$0\")/ran\"; exit 1");
    // Inside Flatpak, WebKit uses Flatpak's sandbox.
    folder.addFile("root/.flatpak-info", "[Application]\n");
    EXPECT_EQ(WebSandboxCheck::start(setup).problem(), std::nullopt);
    // Without this, the next nullopt could still be due to Flatpak rather than the variable.
    fs::remove(root() + "/.flatpak-info");
    // The sandbox turned off; "0" leaves it on.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    EXPECT_EQ(WebSandboxCheck::start(setup).problem(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder.path() + "/ran"));
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "0", 1);
    EXPECT_TRUE(WebSandboxCheck::start(setup).problem());
    EXPECT_TRUE(fs::exists(folder.path() + "/ran"));
}

// Gone, or only waiting to be reaped.
bool ended(pid_t pid) {
    std::string stat = fakes::TempFolder::readPath("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces or parentheses, so the last ") " is sought: in "12
    // (a) b) Z 1" the state is the Z two characters on.
    auto state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
}

TEST_F(WebSandboxCheckTest, AnUnaskedCheckEndsEveryProcessOfIt) {
    // As bwrap does, the stand-in has a child of its own, which keeps its standard error.
    auto setup =
        bwrap("dir=$(dirname \"$0\"); sleep 600 & echo $! > \"$dir/child\"; "
              "echo $$ > \"$dir/pid.new\"; mv \"$dir/pid.new\" \"$dir/pid\"; exec sleep 600");
    pid_t bwrap = 0, child = 0;
    {
        auto check = WebSandboxCheck::start(setup);
        // Waits up to 30 seconds. "pid" is renamed into place after "child" is written, so once it
        // exists both files are complete; exec then keeps that process number for the sleep.
        for (int i = 0; i < 3000 && !fs::exists(folder.path() + "/pid"); ++i)
            usleep(10000);
        bwrap = std::stoi(folder.read("pid"));
        child = std::stoi(folder.read("child"));
    }
    // Signal 0 only tests existence, and an unreaped process would still exist.
    EXPECT_EQ(kill(bwrap, 0), -1) << "killed and reaped";
    // The orphaned child is reaped by another process, so its end may show late; this allows 10
    // seconds.
    for (int i = 0; i < 1000 && !ended(child); ++i)
        usleep(10000);
    EXPECT_TRUE(ended(child));
}

} // namespace
} // namespace qm
