#pragma once
// Whether WebKit's sandbox can start here, asked before the first web view is made. WebKit
// starts its web process inside bubblewrap (/usr/bin/bwrap), and where bwrap cannot make its
// namespaces (no user namespaces for this user: user.max_user_namespaces is 0, unprivileged
// ones are turned off, some containers) WebKit ends the whole program with SIGTRAP
// ("readPIDFromPeer: Unexpected short read from PID socket") as the first view starts. The
// check runs bwrap as WebKit does (the same namespaces, /proc and /dev) in a child process,
// started before GTK so that it runs while GTK starts.
#include <sys/types.h>

#include <optional>
#include <string>

namespace qm {

class WebSandboxCheck {
public:
    struct Setup {
        std::string bwrap = "/usr/bin/bwrap";
        // The root whose /.flatpak-info tells that WebKit runs inside Flatpak.
        std::string root = "/";
    };
    // Starts bwrap, unless WebKit will not use it: its sandbox turned off
    // (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS) or inside Flatpak, whose sandbox it uses.
    static WebSandboxCheck start(const Setup& setup);
    static WebSandboxCheck start() { return start(Setup{}); }

    WebSandboxCheck(WebSandboxCheck&& other) noexcept;
    WebSandboxCheck& operator=(WebSandboxCheck&&) = delete;
    ~WebSandboxCheck();

    // Waits for bwrap: the one line to print when the sandbox cannot start (what failed and
    // what to do), nothing when it can.
    std::optional<std::string> problem();

private:
    WebSandboxCheck() = default;

    pid_t child_ = -1;
    int output_ = -1;
    std::optional<std::string> problem_;
};

} // namespace qm
