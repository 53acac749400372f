// The sandbox check on posix_spawn: bwrap's standard error is read from a pipe, its exit status
// decides. Leaves out WebKit's network process, which starts without bwrap.
#include "WebSandboxCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace qm {
namespace {

constexpr const char* advice =
    "; its pages need that sandbox, which needs user namespaces: allow them for this user "
    "(sysctl user.max_user_namespaces above 0, kernel.unprivileged_userns_clone=1 where the "
    "kernel has it) or run Quillmere where they are allowed";

// Text without a newline is taken whole, since find() then gives npos. "bwrap: no\r\nmore" becomes
// "bwrap: no".
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// Unset or "0" leaves the sandbox on; other values count as turned off.
bool sandboxTurnedOff() {
    const char* value = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    return value && std::strcmp(value, "0") != 0;
}

} // namespace

// A check returned early keeps child_ at -1 and problem_ unset, so problem() reports nothing
// without waiting.
WebSandboxCheck WebSandboxCheck::start(const Setup& setup) {
    WebSandboxCheck check;
    if (sandboxTurnedOff() || access((setup.root + "/.flatpak-info").c_str(), F_OK) == 0)
        return check;
    int ends[2];
    // O_CLOEXEC closes both ends in bwrap at exec. The copy made on descriptor 2 below does not
    // carry the flag, so standard error stays open as the child's one way into the pipe.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return check;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    // A group of its own: bwrap forks, and a check given up on ends every process of it (a
    // child left waiting for its killed parent would keep the pipe open).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means that the child's own pid becomes the group's id, which is what lets the
    // destructor signal the group as -child_.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The web process's namespaces and file systems, as WebKit asks bwrap for them.
    std::vector<const char*> arguments = {setup.bwrap.c_str(),
                                          "--ro-bind",
                                          "/",
                                          "/",
                                          "--proc",
                                          "/proc",
                                          "--dev",
                                          "/dev",
                                          "--unshare-pid",
                                          "--unshare-uts",
                                          "--unshare-net",
                                          "--die-with-parent",
                                          "true",
                                          nullptr};
    // posix_spawn returns the error number itself and does not report through errno, hence
    // strerror(error) below.
    int error = posix_spawn(&check.child_, setup.bwrap.c_str(), &actions, &attributes,
                            const_cast<char**>(arguments.data()), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or the read loop in problem() would never see
    // the end of the pipe.
    close(ends[1]);
    if (error != 0) {
        close(ends[0]);
        // No child exists to wait for or kill; with -1, problem() hands back the message set here.
        check.child_ = -1;
        check.problem_ = "WebKit's sandbox cannot start here (" + setup.bwrap + ": " +
                         std::strerror(error) + "); install bubblewrap, which it runs";
        return check;
    }
    check.output_ = ends[0];
    return check;
}

WebSandboxCheck::WebSandboxCheck(WebSandboxCheck&& other) noexcept
    : child_(other.child_), output_(other.output_), problem_(std::move(other.problem_)) {
    // The child and the pipe now have one owner: the moved-from object's destructor must neither
    // kill the group nor close the descriptor.
    other.child_ = -1;
    other.output_ = -1;
}

WebSandboxCheck::~WebSandboxCheck() {
    if (output_ >= 0)
        close(output_);
    if (child_ > 0) {
        // Reached when problem() was never called. The child has not been reaped, so its pid
        // cannot have passed to another process; the wait afterwards leaves no zombie.
        kill(-child_, SIGKILL);
        while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<std::string> WebSandboxCheck::problem() {
    // Also the path of a second call, which gets the stored answer.
    if (child_ <= 0)
        return problem_;
    std::string said;
    char buffer[512];
    ssize_t count;
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    while ((count = read(output_, buffer, sizeof buffer)) != 0) {
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            break;
        said.append(buffer, static_cast<size_t>(count));
    }
    close(output_);
    output_ = -1;
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may be reused, so the destructor must not signal it.
    child_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return problem_;
    std::string cause = firstLine(said);
    // A silent failure is told by its status: exit code 1 gives "bwrap exited with status 1".
    if (cause.empty())
        cause = WIFSIGNALED(status)
                    ? "bwrap ended by signal " + std::to_string(WTERMSIG(status))
                    : "bwrap exited with status " + std::to_string(WEXITSTATUS(status));
    problem_ = "WebKit's sandbox cannot start here (" + cause + ")" + advice;
    return problem_;
}

} // namespace qm
