#pragma once
// CPU time and context switches of each thread of a process, read from /proc, so that a
// benchmark can tell which thread costs what.
#include <sys/types.h>

#include <map>
#include <string>

namespace qm::bench {

struct ThreadCost {
    double cpuSeconds = 0;
    double switches = 0; // voluntary and involuntary
};

// By thread name; threads of one name are added up. `pid` 0 is this process.
std::map<std::string, ThreadCost> threadCosts(pid_t pid = 0);

// What each thread cost between two readings, per `seconds`. Threads that ended in between
// are left out.
std::map<std::string, ThreadCost> perSecond(const std::map<std::string, ThreadCost>& before,
                                            const std::map<std::string, ThreadCost>& after,
                                            double seconds);

ThreadCost total(const std::map<std::string, ThreadCost>& costs);

} // namespace qm::bench
