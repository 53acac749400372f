#pragma once
// A program started for a test, by process id, with its output in files; it is ended by
// that id (SIGTERM) when the object goes. Its exit is noticed on the default main context.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qm::mainloop {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::string& out = "/dev/null",
                          const std::string& err = "/dev/null") {
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawnp(&pid_, args[0], &files, nullptr, args.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&files);
        if (pid_ > 0)
            watch_ = g_child_watch_add(pid_, exited, this);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The exit status, or 128 + the signal that ended it; nothing while it runs.
    std::optional<int> exitStatus() const { return status_; }

    // Ends the program by its id, if it still runs, and waits for it; one still there 30 s
    // after SIGTERM is killed, and its status says so.
    void stop() {
        if (pid_ <= 0 || status_)
            return;
        g_source_remove(watch_);
        kill(pid_, SIGTERM);
        int raw = 0;
        for (int waited = 0; waitpid(pid_, &raw, WNOHANG) == 0; ++waited) {
            if (waited == 3000) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &raw, 0);
                break;
            }
            g_usleep(10 * 1000);
        }
        status_ = decode(raw);
    }

private:
    static int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }
    static void exited(GPid, gint raw, gpointer data) {
        static_cast<ChildProcess*>(data)->status_ = decode(raw);
    }

    pid_t pid_ = 0;
    guint watch_ = 0;
    std::optional<int> status_;
};

} // namespace qm::mainloop
