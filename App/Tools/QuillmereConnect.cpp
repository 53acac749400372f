// quillmere-connect: runs the connection model on the Linux platform without a window and
// prints its state as one JSON object per line on stdout after every change, the model's
// log going to stderr. It finds a server the way the app would and says what it found.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppModel.h"
#include "EmbeddedEngine.h"
#include "Linux/LinuxPlatform.h"

namespace qm {
namespace {

constexpr const char* usage =
    "usage: quillmere-connect [--mode direct|pc|demo] [--settings FILE] [--stay] [ADDRESS]\n"
    "  Connects as the app would and prints the model's state as JSON lines.\n"
    "  Exits 0 once connected, 1 once an attempt ended unreachable; with --stay it keeps\n"
    "  running until interrupted, and exits 0 if it was connected then.\n";

struct Options {
    std::optional<Mode> mode;
    std::optional<std::string> settings;
    std::optional<std::string> address;
    bool stay = false;
};

// Nothing when the arguments are not understood.
std::optional<Options> parse(const std::vector<std::string>& arguments) {
    Options options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        bool hasValue = i + 1 < arguments.size();
        if (argument == "--mode" && hasValue) {
            options.mode = modeFromRawValue(arguments[++i]);
            if (!options.mode)
                return std::nullopt;
        } else if (argument == "--settings" && hasValue) {
            options.settings = arguments[++i];
        } else if (argument == "--stay") {
            options.stay = true;
        } else if (argument.rfind("-", 0) != 0 && !options.address) {
            options.address = argument;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string phaseName(const Phase& phase) {
    switch (phase.kind()) {
    case Phase::Kind::connected:
        return "connected";
    case Phase::Kind::finding:
        return "finding";
    case Phase::Kind::unreachable:
        return "unreachable";
    }
    return "";
}

std::string stateLine(const AppModel& model) {
    nlohmann::ordered_json state;
    state["phase"] = phaseName(model.phase());
    if (model.phase().url())
        state["url"] = model.phase().url()->absoluteString();
    state["mode"] = rawValue(model.mode());
    state["status"] = model.status();
    state["lastError"] = model.lastError();
    state["lastAddress"] = model.lastAddress();
    nlohmann::ordered_json found = nlohmann::ordered_json::array();
    for (const auto& server : model.found()) {
        nlohmann::ordered_json urls = nlohmann::ordered_json::array();
        for (const auto& url : server.urls)
            urls.push_back(url.absoluteString());
        found.push_back({{"id", server.id}, {"name", server.name}, {"urls", urls}});
    }
    state["found"] = found;
    // Announced names are bytes from the network: what is not UTF-8 is printed replaced.
    return state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

gboolean interrupted(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

int run(const Options& options) {
    LinuxPlatform linux({.settingsPath = options.settings, .appFolder = std::nullopt});
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<int> exitStatus;
    auto model = AppModel::make(linux.platform());
    AppModel& state = *model;
    state.onChange = [&] {
        std::cout << stateLine(state) << std::endl;
        if (options.stay || exitStatus)
            return;
        if (state.phase().isConnected())
            exitStatus = 0;
        else if (state.phase().kind() == Phase::Kind::unreachable)
            exitStatus = 1;
        if (exitStatus)
            g_main_loop_quit(loop);
    };
    g_unix_signal_add(SIGINT, interrupted, loop);
    g_unix_signal_add(SIGTERM, interrupted, loop);

    // The root screen calls connect() once; a mode given here is picked first, and setMode
    // connects by itself when it changes the mode. Either way exactly one attempt starts,
    // never a second one overlapping it.
    if (options.mode && *options.mode != state.mode())
        state.setMode(*options.mode);
    else
        state.connect();
    // An address given is typed into the running app: it starts a newer attempt, and the
    // first one's results are dropped.
    if (options.address && !exitStatus)
        state.use(*options.address);

    // A change may already have decided the outcome before the loop turns.
    if (!exitStatus)
        g_main_loop_run(loop);
    g_main_loop_unref(loop);
    state.onChange = nullptr;
    int status = exitStatus.value_or(state.phase().isConnected() ? 0 : 1);
    // A running engine cannot be stopped, and the process's exit handlers would tear down
    // what its thread still uses: end without them.
    if (EmbeddedEngine::started() && !EmbeddedEngine::exitCode()) {
        std::cout.flush();
        std::_Exit(status);
    }
    return status;
}

} // namespace
} // namespace qm

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::cout << qm::usage;
        return 0;
    }
    auto options = qm::parse(arguments);
    if (!options) {
        std::cerr << qm::usage;
        return 2;
    }
    return qm::run(*options);
}
