// quillmere-listen: plays a monitor stream with the program's own PCMAudio on the Linux
// backends, to the default output or into a WAV file, and prints every event the page would
// get as one JSON object per line.
#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Audio/CaptureSink.h"
#include "Audio/LinuxAudio.h"
#include "LinuxPlatform.h"
#include "PCMAudio.h"

namespace {

constexpr const char* usage =
    "usage: quillmere-listen [--capture FILE.wav] [--volume V] URL\n"
    "  URL      a ws:// or wss:// monitor stream\n"
    "  --capture  write what plays to FILE.wav instead of the sound card\n"
    "  --volume   output gain from 0 to 1 (default 1)\n";

struct Options {
    std::string url;
    std::string capture;
    float volume = 1;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--capture" || arg == "--volume") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--capture") {
                options.capture = value;
                continue;
            }
            char* end = nullptr;
            double volume = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || std::isnan(volume))
                return std::nullopt;
            options.volume = static_cast<float>(std::clamp(volume, 0.0, 1.0));
        } else if (options.url.empty() && arg.rfind("--", 0) != 0) {
            options.url = arg;
        } else {
            return std::nullopt;
        }
    }
    auto url = qm::Url::parse(options.url);
    if (!url || (url->scheme() != "ws" && url->scheme() != "wss") || !url->host() ||
        url->host()->empty())
        return std::nullopt;
    return options;
}

struct Listener {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool closing = false;
    ~Listener() { g_main_loop_unref(loop); }
};

// Turns the main context until `done` holds or `seconds` pass.
void spinUntil(const std::function<bool()>& done, double seconds) {
    gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    guint ticker = g_timeout_add(
        5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
    while (!done() && g_get_monotonic_time() < until)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(ticker);
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::cerr << usage;
        return 2;
    }

    qm::LinuxPlatform linux;
    qm::Platform& base = linux.platform();
    std::shared_ptr<qm::CaptureSink> sink;
    if (!options->capture.empty()) {
        std::string error;
        sink = qm::CaptureSink::toWavFile(options->capture, error);
        if (!sink) {
            std::cerr << "quillmere-listen: " << error << "\n";
            return 1;
        }
    }
    std::unique_ptr<qm::AudioSystem> audio = qm::makeLinuxAudioSystem({sink});
    qm::Platform platform = base.with({.audio = audio.get()});

    Listener listener;
    auto pcm = qm::PCMAudio::make(platform);
    // As the page bridge does: each event hops to the main thread, in the order emitted.
    pcm->onEvent = [&platform, &listener](const qm::PCMAudio::Event& event) {
        platform.main.async([&listener, event] {
            std::cout << event.dump() << std::endl;
            if (event["event"] == "closed" && !listener.closing) {
                listener.closing = true;
                g_main_loop_quit(listener.loop);
            }
        });
    };
    for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            signal,
            [](gpointer data) {
                g_main_loop_quit(static_cast<Listener*>(data)->loop);
                return gboolean(G_SOURCE_CONTINUE);
            },
            &listener);
    }
    pcm->setVolume(options->volume);
    pcm->start(qm::Url::parse(options->url).value());
    g_main_loop_run(listener.loop);

    // After the stream closed, let what is queued play out. Then tear down in order, so that
    // the WAV header is complete: the player, then the engine, then the sink.
    if (listener.closing)
        spinUntil([&] { return pcm->queuedFrames() <= 0; }, 1.0);
    pcm->stop();
    spinUntil([&] { return pcm.use_count() == 1; }, 5.0);
    pcm.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}
