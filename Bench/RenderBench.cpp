// bench-render [SECONDS] [ROUNDS]: what showing a page of moving meters costs, and how many
// frames of it reach the screen. `quillmere`, the reference program (a GTK window with one
// WebKitGTK view) and Chromium (`--app`, software compositing, where it is installed) each show
// the demo page and a page of 16 meters on an Xvfb display of the bench's own, one after the
// other in every round and in an order that turns from round to round: quillmere and the
// reference in both set-ups, forced as the GPU's (QUILLMERE_RENDERING=gpu; WebKit's and GTK's
// defaults) and as the CPU's (QUILLMERE_RENDERING=cpu; WebKit without compositing and GTK's
// cairo renderer). Each shows its page for 6 s first, then for SECONDS (default 10) the bench
// reads the CPU time of the program's whole process tree and of the X server, and counts the
// frames the X server was given (FrameCounter). ROUNDS defaults to 3. Prints each run, then
// per page and program the medians and the median of each round's ratio to Chromium's CPU.
// The first round's screens are saved as PNGs in build/<preset>/Bench/screenshots/.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FrameCounter.h"
#include "Integration/ChildProcess.h"
#include "Integration/MainLoop.h"
#include "Integration/ManifestServer.h"
#include "ProcessTree.h"
#include "TempFolder.h"
#include "VirtualScreen.h"

namespace qm {
namespace {

using mainloop::ChildProcess;

constexpr double warmUpSeconds = 6.0;

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Page {
    std::string name;
    std::string url;
    // How quillmere is told to show it.
    std::vector<std::string> quillmereArguments;
    std::string quillmereSettings;
};

struct Contender {
    std::string name;
    // Environment (NAME=VALUE) and program with its arguments; the page's URL or quillmere's
    // arguments are added.
    std::vector<std::string> environment;
    std::string program;
    enum class Kind { quillmere, reference, chromium } kind;
};

struct Run {
    double cpu = 0;    // share of one core, %
    double server = 0; // the X server's, %
    double frames = 0; // per second
    double megapixels = 0;
    bool shown = false;
};

std::string chromiumPath() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        for (const char* name : {"chromium", "chromium-browser"})
            if (access((folder + "/" + name).c_str(), X_OK) == 0)
                return folder + "/" + name;
    return {};
}

Run once(const Contender& contender, const Page& page, bench::FrameCounter& counter, int serverPid,
         double seconds, const std::string& screenshot) {
    fakes::TempFolder home;
    home.addFile(".config/quillmere/settings.ini", page.quillmereSettings);
    std::vector<std::string> argv{"env",
                                  "-u",
                                  "GSK_RENDERER",
                                  "-u",
                                  "QUILLMERE_RENDERING",
                                  "HOME=" + home.path(),
                                  "XDG_CONFIG_HOME=" + home.path() + "/.config",
                                  "XDG_CACHE_HOME=" + home.path() + "/.cache",
                                  "XDG_DATA_HOME=" + home.path() + "/.local/share"};
    argv.insert(argv.end(), contender.environment.begin(), contender.environment.end());
    argv.push_back(contender.program);
    switch (contender.kind) {
    case Contender::Kind::quillmere:
        argv.insert(argv.end(), page.quillmereArguments.begin(), page.quillmereArguments.end());
        break;
    case Contender::Kind::reference:
        argv.push_back(page.url);
        break;
    case Contender::Kind::chromium:
        argv.insert(argv.end(),
                    {"--app=" + page.url, "--disable-gpu", "--ozone-platform=x11",
                     "--user-data-dir=" + home.path() + "/chromium", "--window-position=0,0",
                     "--window-size=1280,800", "--no-first-run", "--no-default-browser-check",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-quic", "--password-store=basic"});
        // Chromium will not start as root without it; the project's users are not root.
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        break;
    }
    ChildProcess program(argv, home.path() + "/out", home.path() + "/err");
    Run run;
    mainloop::spinFor(warmUpSeconds);
    if (program.exitStatus())
        return run;
    auto tree = bench::processTree(program.pid());
    auto before = bench::cpuSeconds(tree);
    auto serverBefore = bench::cpuSeconds({serverPid});
    counter.reset();
    gint64 start = g_get_monotonic_time();
    mainloop::spinFor(seconds);
    double elapsed = (g_get_monotonic_time() - start) / 1e6;
    // Processes started since (a renderer) count from their start.
    tree.merge(bench::processTree(program.pid()));
    run.cpu = 100 * bench::spentSince(before, bench::cpuSeconds(tree)) / elapsed;
    run.server = 100 * bench::spentSince(serverBefore, bench::cpuSeconds({serverPid})) / elapsed;
    run.frames = counter.frames() / elapsed;
    run.megapixels = counter.pixels() / elapsed / 1e6;
    run.shown = counter.frames() > 0 && !program.exitStatus();
    if (!screenshot.empty()) {
        ChildProcess shot({QM_SCREEN_SHOT, screenshot});
        mainloop::spinUntil([&] { return shot.exitStatus().has_value(); }, 30);
    }
    return run;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace
} // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench-render [SECONDS] [ROUNDS]\n");
        return 2;
    }
    bench::VirtualScreen screen;
    if (screen.name().empty()) {
        std::fprintf(stderr, "bench-render: Xvfb did not start\n");
        return 1;
    }
    screen.setEnvironment();
    bench::FrameCounter counter(screen.name());
    if (!counter.ready()) {
        std::fprintf(stderr, "bench-render: the X server has no DAMAGE extension\n");
        return 1;
    }

    // The page of meters, and the manifest that makes quillmere take the server for a mixing
    // server, on 127.0.0.1.
    mainloop::ManifestServer meters({
        {"/manifest.webmanifest",
         {200, R"({"name": "Quillmere", "short_name": "Quillmere"})", "",
          "application/manifest+json"}},
        {"/", {200, fileText(QM_SOURCE_DIR "/Bench/meters.html"), "", "text/html"}},
    });
    const std::string address = "127.0.0.1:" + std::to_string(meters.port());
    std::vector<Page> pages{
        {"demo", "file://" QM_APP_DIR "/demo/index.html", {"--mode", "demo"}, ""},
        {"meters",
         "http://" + address + "/",
         {},
         "[settings]\nqmMode=pc\nqmAddress=" + address + "\n"},
    };
    const std::string quillmere = QM_APP_DIR "/quillmere";
    const std::string reference = QM_BENCH_DIR "/bench-startup-reference";
    std::vector<Contender> contenders{
        {"quillmere gpu", {"QUILLMERE_RENDERING=gpu"}, quillmere, Contender::Kind::quillmere},
        {"quillmere cpu", {"QUILLMERE_RENDERING=cpu"}, quillmere, Contender::Kind::quillmere},
        {"reference gpu", {}, reference, Contender::Kind::reference},
        {"reference cpu",
         {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "GSK_RENDERER=cairo"},
         reference,
         Contender::Kind::reference},
    };
    std::string chromium = chromiumPath();
    if (!chromium.empty())
        contenders.push_back({"chromium", {}, chromium, Contender::Kind::chromium});
    else
        std::printf("no chromium on PATH: without it\n");
    const std::string shots = QM_BENCH_DIR "/screenshots";
    std::filesystem::create_directories(shots);

    // runs[page][contender][round]
    std::vector<std::vector<std::vector<Run>>> runs(
        pages.size(), std::vector<std::vector<Run>>(contenders.size()));
    for (int round = 0; round < rounds; ++round)
        for (size_t p = 0; p < pages.size(); ++p)
            for (size_t turn = 0; turn < contenders.size(); ++turn) {
                size_t c = (turn + round) % contenders.size();
                std::string name = contenders[c].name;
                std::replace(name.begin(), name.end(), ' ', '-');
                std::string shot =
                    round == 0 ? shots + "/render-" + pages[p].name + "-" + name + ".png" : "";
                Run run = once(contenders[c], pages[p], counter, screen.pid(), seconds, shot);
                runs[p][c].push_back(run);
                std::printf("round %d %-7s %-14s CPU %5.0f %%  X server %4.0f %%  %5.1f frames/s"
                            "  %6.2f Mpixel/s%s\n",
                            round + 1, pages[p].name.c_str(), contenders[c].name.c_str(), run.cpu,
                            run.server, run.frames, run.megapixels,
                            run.shown ? "" : "  (nothing shown)");
                std::fflush(stdout);
            }

    const size_t chromiumIndex = chromium.empty() ? contenders.size() : contenders.size() - 1;
    std::printf("\nmedians of %d rounds of %.0f s (CPU: the process tree's, share of one core)\n",
                rounds, seconds);
    std::printf("%-7s %-14s %8s %10s %9s %10s %12s\n", "page", "program", "CPU %", "X server %",
                "frames/s", "Mpixel/s", "CPU/chromium");
    for (size_t p = 0; p < pages.size(); ++p)
        for (size_t c = 0; c < contenders.size(); ++c) {
            std::vector<double> cpu, server, frames, pixels, ratios;
            for (size_t r = 0; r < runs[p][c].size(); ++r) {
                const Run& run = runs[p][c][r];
                if (!run.shown)
                    continue;
                cpu.push_back(run.cpu);
                server.push_back(run.server);
                frames.push_back(run.frames);
                pixels.push_back(run.megapixels);
                if (chromiumIndex < contenders.size() && runs[p][chromiumIndex][r].shown)
                    ratios.push_back(run.cpu / runs[p][chromiumIndex][r].cpu);
            }
            char ratio[32] = "";
            if (!ratios.empty())
                std::snprintf(ratio, sizeof ratio, "%.2f×", median(ratios));
            std::printf("%-7s %-14s %8.0f %10.0f %9.1f %10.2f %12s\n", pages[p].name.c_str(),
                        contenders[c].name.c_str(), median(cpu), median(server), median(frames),
                        median(pixels), ratio);
        }
    return 0;
}
