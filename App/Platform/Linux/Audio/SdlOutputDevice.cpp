// Opens SDL's default playback device with the exact format asked for (SDL converts if the
// hardware differs), named as Quillmere's monitor, and renders in SDL's audio callback. Leaves
// out device choice and hot-plug: a device that disappears simply stops calling back. SDL 2.26
// has no way to give the stream an icon.
//
// SDL2 is loaded when the first device opens, not with the program: with the sound libraries
// it brings (PulseAudio, ALSA, their codecs, about fifteen in all) binding it cost 10-15 ms of
// every start, monitor or not.
#include "SdlOutputDevice.h"

#include <SDL.h>

#include <cstring>
#include <mutex>

#include "LoadedLibrary.h"
#include "MonotonicClock.h"
#include "StreamIdentity.h"

namespace qm {
namespace {

// The calls of SDL's that the device makes, from the library loaded once per process.
struct Sdl {
    decltype(&SDL_InitSubSystem) initSubSystem = nullptr;
    decltype(&SDL_QuitSubSystem) quitSubSystem = nullptr;
    decltype(&SDL_OpenAudioDevice) openAudioDevice = nullptr;
    decltype(&SDL_PauseAudioDevice) pauseAudioDevice = nullptr;
    decltype(&SDL_CloseAudioDevice) closeAudioDevice = nullptr;
    decltype(&SDL_GetError) getError = nullptr;
    decltype(&SDL_TLSCleanup) tlsCleanup = nullptr;
    decltype(&SDL_SetHint) setHint = nullptr;
    decltype(&SDL_GetCurrentAudioDriver) currentAudioDriver = nullptr;
    std::string missing; // why the library is not there; empty when it is

    static const Sdl& library() {
        static const Sdl loaded = load();
        return loaded;
    }

private:
    static Sdl load() {
        Sdl sdl;
        const LoadedLibrary library("libSDL2-2.0.so.0", "SDL2");
        if (!library.missing().empty()) {
            sdl.missing = library.missing();
            return sdl;
        }
        if (!library.find("SDL_InitSubSystem", sdl.initSubSystem) ||
            !library.find("SDL_QuitSubSystem", sdl.quitSubSystem) ||
            !library.find("SDL_OpenAudioDevice", sdl.openAudioDevice) ||
            !library.find("SDL_PauseAudioDevice", sdl.pauseAudioDevice) ||
            !library.find("SDL_CloseAudioDevice", sdl.closeAudioDevice) ||
            !library.find("SDL_GetError", sdl.getError) ||
            !library.find("SDL_TLSCleanup", sdl.tlsCleanup) ||
            !library.find("SDL_SetHint", sdl.setHint) ||
            !library.find("SDL_GetCurrentAudioDriver", sdl.currentAudioDriver))
            sdl.missing = "SDL2 is too old: it lacks calls the audio device needs";
        return sdl;
    }
};

// SDL's audio subsystem is set up and torn down by reference count; its calls are kept off
// each other.
std::mutex& sdlMutex() {
    static std::mutex mutex;
    return mutex;
}

// SDL keeps its error text in thread-local storage that it frees when a thread of its own
// ends, but never for other threads (its key has no destructor). Ours call it from queues
// whose threads end with them, so each call hands the thread's share back when it is done.
struct ReturnSdlThreadStorage {
    ~ReturnSdlThreadStorage() { Sdl::library().tlsCleanup(); }
};

} // namespace

std::optional<std::string> SdlOutputDevice::open(double rate, const DevicePeriods& periods,
                                                 MainMixer& mixer) {
    std::lock_guard lock(sdlMutex());
    const Sdl& sdl = Sdl::library();
    if (!sdl.missing.empty())
        return sdl.missing;
    ReturnSdlThreadStorage returned; // after the error text has been copied out
    if (device_ != 0)
        return std::nullopt;
    // How the stream names itself to the sound server. Hints of SDL's own environment
    // variables still win over these.
    sdl.setHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, streamIdentity::appName);
    sdl.setHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, streamIdentity::streamName);
    if (sdl.initSubSystem(SDL_INIT_AUDIO) != 0)
        return std::string(sdl.getError());
    const char* driver = sdl.currentAudioDriver();
    sdl.setHint(SDL_HINT_AUDIO_DEVICE_STREAM_ROLE, driver && std::strcmp(driver, "pipewire") == 0
                                                       ? streamIdentity::role
                                                       : streamIdentity::pulseRole);
    mixer_ = &mixer;
    rate_ = rate;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    // SDL keeps its period while open: the steady one, for the render thread's wake-ups.
    want.samples = static_cast<Uint16>(periods.steady);
    want.userdata = this;
    // The real-time path: no lock, no allocation, nothing that blocks.
    want.callback = [](void* data, Uint8* stream, int length) {
        auto* self = static_cast<SdlOutputDevice*>(data);
        RenderPass pass;
        pass.out = reinterpret_cast<float*>(stream);
        pass.frames = static_cast<uint32_t>(length) / (2 * sizeof(float));
        pass.rate = self->rate_;
        pass.playNs = monotonicNs();
        self->mixer_->render(pass);
    };
    SDL_AudioSpec have{};
    device_ = sdl.openAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        std::string error = sdl.getError();
        sdl.quitSubSystem(SDL_INIT_AUDIO);
        return error;
    }
    sdl.pauseAudioDevice(device_, 0);
    return std::nullopt;
}

void SdlOutputDevice::close() {
    std::lock_guard lock(sdlMutex());
    if (device_ == 0)
        return;
    const Sdl& sdl = Sdl::library();
    ReturnSdlThreadStorage returned;
    // Joins SDL's audio thread: no callback runs after this.
    sdl.closeAudioDevice(device_);
    device_ = 0;
    sdl.quitSubSystem(SDL_INIT_AUDIO);
}

} // namespace qm
