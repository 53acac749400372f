// schedstat gives the time on CPU in nanoseconds; status the two switch counts.
#include "ThreadStats.h"

#include <filesystem>
#include <fstream>

namespace qm::bench {

// A thread is filed under the name it has at the moment of reading, so one that is renamed between
// two readings moves to another entry.
std::map<std::string, ThreadCost> threadCosts(pid_t pid) {
    std::map<std::string, ThreadCost> out;
    const std::filesystem::path tasks =
        pid == 0 ? std::filesystem::path("/proc/self/task")
                 : std::filesystem::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    // With the error code, a process that has already gone gives an empty map, where the plain
    // overload would throw.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat"),
            status(task.path() / "status");
        std::string name, line;
        double onCpuNs = 0;
        // A thread may end between the listing and the reads; it is skipped before out[name] can
        // make an entry for it.
        if (!std::getline(comm, name) || !(schedstat >> onCpuNs))
            continue;
        ThreadCost& cost = out[name];
        cost.cpuSeconds += onCpuNs / 1e9;
        // Matches the voluntary and the nonvoluntary line, so both numbers are added up.
        while (std::getline(status, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                cost.switches += std::stod(line.substr(line.find(':') + 1));
    }
    return out;
}

std::map<std::string, ThreadCost> perSecond(const std::map<std::string, ThreadCost>& before,
                                            const std::map<std::string, ThreadCost>& after,
                                            double seconds) {
    std::map<std::string, ThreadCost> out;
    for (const auto& [name, cost] : after) {
        auto was = before.find(name);
        // A name missing before counts from zero, so a thread started in between is charged in
        // full. 2.0 s before and 2.5 s after, over 10 s, give 0.05.
        ThreadCost start = was == before.end() ? ThreadCost{} : was->second;
        out[name] = {(cost.cpuSeconds - start.cpuSeconds) / seconds,
                     (cost.switches - start.switches) / seconds};
    }
    return out;
}

ThreadCost total(const std::map<std::string, ThreadCost>& costs) {
    ThreadCost sum;
    for (const auto& [name, cost] : costs) {
        sum.cpuSeconds += cost.cpuSeconds;
        sum.switches += cost.switches;
    }
    return sum;
}

} // namespace qm::bench
