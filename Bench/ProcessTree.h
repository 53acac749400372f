#pragma once
// A program's whole process tree as /proc shows it (a WebKit or Chromium program is several
// processes), and what the tree holds and spends.
#include <map>
#include <set>

namespace qm::bench {

// Every process whose parent chain leads to `root`, `root` included.
std::set<int> processTree(int root);

// Proportional set size of the processes, in KiB.
long pssKiB(const std::set<int>& pids);

// CPU time (user and system, all threads) each process has spent so far, in seconds.
std::map<int, double> cpuSeconds(const std::set<int>& pids);

// What the processes of `after` spent since `before` (a process new since then counts from 0).
double spentSince(const std::map<int, double>& before, const std::map<int, double>& after);

} // namespace qm::bench
