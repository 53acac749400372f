// bench-startup [ROUNDS]: how long `quillmere` takes from exec to the first script of its
// page, and how much memory its process tree holds 3 s later, against the reference program
// (a GTK window with one WebKitGTK view on the same URL). Both run in turn (which of them
// first changes from round to round) on one Xvfb display, in pc mode against a page server
// of the bench's own on 127.0.0.1, each start with a fresh home folder. The figures: median
// and best of ROUNDS starts each (default 7), and the median of the rounds' own ratios.
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "EndToEnd/PageServer.h"
#include "Integration/ChildProcess.h"
#include "Integration/MainLoop.h"
#include "ProcessTree.h"
#include "TempFolder.h"
#include "VirtualScreen.h"

namespace qm {
namespace {

using endtoend::PageServer;
using mainloop::ChildProcess;

struct Run {
    double seconds = -1;
    long pss = 0;
};

struct Program {
    const char* name;
    std::vector<std::string> argv;
    std::vector<Run> runs;
};

Run once(const std::vector<std::string>& argv, PageServer& server) {
    fakes::TempFolder home;
    home.addFile(".config/quillmere/settings.ini",
                 "[settings]\nqmMode=pc\nqmAddress=" + server.address() + "\n");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/.cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/.local/share").c_str(), 1);
    int before = server.hits("/ran");
    gint64 start = g_get_monotonic_time();
    ChildProcess program(argv);
    Run run;
    gint64 ran = 0;
    mainloop::spinUntil(
        [&] {
            if (server.hits("/ran") > before && !ran)
                ran = g_get_monotonic_time();
            return ran != 0 || program.exitStatus().has_value();
        },
        60);
    if (!ran)
        return run;
    run.seconds = (ran - start) / 1e6;
    mainloop::spinFor(3.0);
    run.pss = bench::pssKiB(bench::processTree(program.pid()));
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace
} // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: bench-startup [ROUNDS]\n");
        return 2;
    }
    bench::VirtualScreen screen;
    if (screen.name().empty()) {
        std::fprintf(stderr, "bench-startup: Xvfb did not start\n");
        return 1;
    }
    screen.setEnvironment();

    PageServer server;
    std::string url = "http://" + server.address() + "/";
    std::vector<Program> programs{
        {"quillmere", {QM_APP_DIR "/quillmere"}, {}},
        {"reference", {QM_BENCH_DIR "/bench-startup-reference", url}, {}},
    };
    // The machine's own load drifts from one round to the next by more than the difference
    // measured, so each round's two starts, one right after the other, give a ratio of their
    // own, and the figure is the median of those.
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        // Which starts first changes from round to round, so that neither always follows
        // the same program's end.
        for (int turn = 0; turn < 2; ++turn) {
            Program& program = programs[(round + turn) % 2];
            Run run = once(program.argv, server);
            std::printf("round %d %-9s first script %6.3f s  PSS %7.1f MiB\n", round + 1,
                        program.name, run.seconds, run.pss / 1024.0);
            std::fflush(stdout);
            program.runs.push_back(run);
        }
        double ours = programs[0].runs.back().seconds, floor = programs[1].runs.back().seconds;
        if (ours > 0 && floor > 0)
            ratios.push_back(ours / floor);
    }

    std::vector<double> medianTime, medianPss;
    for (auto& program : programs) {
        std::vector<double> times, pss;
        for (const auto& run : program.runs)
            if (run.seconds >= 0) {
                times.push_back(run.seconds);
                pss.push_back(run.pss / 1024.0);
            }
        medianTime.push_back(median(times));
        medianPss.push_back(median(pss));
        std::printf("%-9s first script: median %.3f s, best %.3f s;  PSS: median %.1f MiB, "
                    "best %.1f MiB  (%zu of %d starts reached the page)\n",
                    program.name, medianTime.back(),
                    times.empty() ? 0 : *std::min_element(times.begin(), times.end()),
                    medianPss.back(), pss.empty() ? 0 : *std::min_element(pss.begin(), pss.end()),
                    times.size(), rounds);
    }
    if (medianTime[1] > 0 && medianPss[1] > 0)
        std::printf("quillmere / reference: time %.2f× (medians), PSS %.2f× (+%.1f MiB)\n",
                    medianTime[0] / medianTime[1], medianPss[0] / medianPss[1],
                    medianPss[0] - medianPss[1]);
    if (!ratios.empty())
        std::printf("quillmere / reference, round by round: median %.2f× (%.2f–%.2f, %zu rounds)\n",
                    median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()), ratios.size());
    return 0;
}
