/*
 * Reads process figures out of /proc as text. One snapshot of parent links is grown into the set
 * of a root's descendants, and that set is then the input for the memory and CPU readings. Two CPU
 * readings, taken before and after an interval, are subtracted to give what was spent. A process
 * that ends midway yields no text and drops out of the sums.
 */
#include "ProcessTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::bench {
namespace {

// The fields of /proc/PID/stat after the command's closing parenthesis ("" when it is gone:
// a stream's buffer would throw when the process ends between the open and the read).
std::string statFields(int pid) {
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char line[1024];
        ssize_t got = read(fd, line, sizeof line);
        if (got > 0)
            text.assign(line, static_cast<size_t>(got));
        close(fd);
    }
    // The last parenthesis is the one to find, since a command name may hold some itself: "7 (a)
    // b) S 1" gives "S 1".
    auto parenthesis = text.rfind(')');
    return parenthesis == std::string::npos ? std::string() : text.substr(parenthesis + 2);
}

} // namespace

std::set<int> processTree(int root) {
    std::map<int, int> parents;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::istringstream rest(statFields(pid));
        char state;
        int parent = 0;
        if (rest >> state >> parent)
            parents[pid] = parent;
    }
    if (proc)
        closedir(proc);
    std::set<int> out{root};
    // Repeats until a pass adds nothing, because the map runs in pid order and a child can have a
    // lower pid than its parent once pids wrap.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, parent] : parents)
            if (out.count(parent) && out.insert(pid).second)
                grew = true;
    }
    return out;
}

long pssKiB(const std::set<int>& pids) {
    long total = 0;
    for (int pid : pids) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        // The colon in the prefix keeps out lines such as "Pss_Anon:", which would count pages
        // twice. A file that can't be opened adds 0.
        while (std::getline(rollup, line))
            if (line.rfind("Pss:", 0) == 0)
                total += std::atol(line.c_str() + 4);
    }
    return total;
}

std::map<int, double> cpuSeconds(const std::set<int>& pids) {
    static const double ticks = double(sysconf(_SC_CLK_TCK));
    std::map<int, double> out;
    for (int pid : pids) {
        std::istringstream rest(statFields(pid));
        std::string field;
        // utime and stime are the 14th and 15th fields of the line, the 12th and 13th here.
        long user = 0, system = 0;
        for (int i = 0; i < 11 && rest >> field; ++i) {
        }
        // With 100 ticks a second, 250 user and 50 system ticks give 3.0 s.
        if (rest >> user >> system)
            out[pid] = (user + system) / ticks;
    }
    return out;
}

double spentSince(const std::map<int, double>& before, const std::map<int, double>& after) {
    double spent = 0;
    // A process present only in `before` adds nothing, so its last stretch of work is not counted.
    for (auto [pid, seconds] : after) {
        auto then = before.find(pid);
        spent += seconds - (then == before.end() ? 0.0 : then->second);
    }
    return spent;
}

} // namespace qm::bench
