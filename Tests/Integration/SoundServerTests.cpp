// The system's output on real sound servers of the test's own (PipeWire with WirePlumber, and
// PulseAudio): the stream plays, names itself as Quillmere's monitor, and asks for the short
// period at first and the steady one once a start has been heard.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Audio/LinuxAudio.h"
#include "SoundServer.h"

namespace qm {
namespace {

using testing::SoundServer;

bool eventually(const std::function<bool()>& done, double seconds = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

// An engine of the Linux audio system playing one node at 48 kHz.
struct Playing {
    std::unique_ptr<AudioSystem> audio = makeLinuxAudioSystem();
    std::shared_ptr<AudioEngine> engine = audio->makeEngine();
    std::shared_ptr<AudioPlayerNode> node = audio->makePlayerNode();
    std::optional<std::string> error;

    Playing() {
        engine->attach(node);
        engine->connectToMainMixer(node, AudioFormat{48000, 2});
        error = engine->start();
    }
    ~Playing() { engine->stop(); }

    // A tenth of a second of a quiet tone, told to play.
    void play() {
        auto buffer = audio->makeBuffer(AudioFormat{48000, 2}, 4800);
        buffer->setFrameLength(4800);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < 4800; ++i)
                buffer->floatChannelData(c)[i] = 0.1f * static_cast<float>(i % 48) / 48;
        node->scheduleBuffer(buffer, nullptr);
        node->play();
    }
};

std::unique_ptr<SoundServer> startOrSkip(SoundServer::Kind kind, std::string& why) {
    auto server = SoundServer::start(kind, {}, why);
    if (server)
        server->adoptEnvironment();
    return server;
}

// Our output stream's node as pw-dump shows it; empty when there is none.
nlohmann::json pipeWireStream(const SoundServer& server) {
    for (const auto& props : server.outputStreams())
        if (props.value("application.name", "") == "Quillmere")
            return props;
    return nlohmann::json::object();
}

TEST(PipeWireOutput, PlaysNamedAsTheMonitorAndTakesTheSteadyPeriodOnceAStartIsHeard) {
    std::string why;
    auto server = startOrSkip(SoundServer::Kind::pipeWire, why);
    if (!server)
        GTEST_SKIP() << "PipeWire: " << why;
    Playing playing;
    ASSERT_EQ(playing.error, std::nullopt);
    nlohmann::json props = pipeWireStream(*server);
    ASSERT_FALSE(props.empty()) << "no stream of Quillmere's in pw-dump";
    EXPECT_EQ(props.value("node.name", ""), "quillmere-monitor");
    EXPECT_EQ(props.value("node.description", ""), "Quillmere monitor");
    EXPECT_EQ(props.value("media.name", ""), "Monitor");
    EXPECT_EQ(props.value("media.role", ""), "Production");
    EXPECT_EQ(props.value("application.id", ""), "org.quillmere.Quillmere");
    EXPECT_EQ(props.value("application.icon-name", ""), "quillmere");
    // The session's 5 ms, until a start has been heard.
    EXPECT_EQ(props.value("node.latency", ""), "256/48000");

    playing.play();
    EXPECT_TRUE(eventually([&] { return playing.node->playedFrames() == 4800; }));
    EXPECT_TRUE(eventually(
        [&] { return pipeWireStream(*server).value("node.latency", "") == "1024/48000"; }));
}

TEST(PulseAudioOutput, PlaysNamedAsTheMonitor) {
    std::string why;
    auto server = startOrSkip(SoundServer::Kind::pulseAudio, why);
    if (!server)
        GTEST_SKIP() << "PulseAudio: " << why;
    Playing playing;
    ASSERT_EQ(playing.error, std::nullopt);
    const std::string inputs = server->run({"/usr/bin/pactl", "list", "sink-inputs"});
    for (const char* expected :
         {"application.name = \"Quillmere\"", "application.id = \"org.quillmere.Quillmere\"",
          "application.icon_name = \"quillmere\"", "media.name = \"Monitor\"",
          "media.role = \"production\""})
        EXPECT_NE(inputs.find(expected), std::string::npos) << expected << " in\n" << inputs;
    playing.play();
    EXPECT_TRUE(eventually([&] { return playing.node->playedFrames() == 4800; }));
}

// SDL's own PulseAudio driver, when SDL_AUDIODRIVER asks for it: SDL 2.26 passes on the
// application's and the stream's name, but neither an icon nor the role.
TEST(SdlOutput, NamesTheStreamThroughItsHints) {
    std::string why;
    auto server = startOrSkip(SoundServer::Kind::pulseAudio, why);
    if (!server)
        GTEST_SKIP() << "PulseAudio: " << why;
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    Playing playing;
    unsetenv("SDL_AUDIODRIVER");
    ASSERT_EQ(playing.error, std::nullopt);
    const std::string inputs = server->run({"/usr/bin/pactl", "list", "sink-inputs"});
    EXPECT_NE(inputs.find("application.name = \"Quillmere\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("media.name = \"Monitor\""), std::string::npos) << inputs;
}

} // namespace
} // namespace qm
