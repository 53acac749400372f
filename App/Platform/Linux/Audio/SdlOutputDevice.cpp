// Opens SDL's default playback device with the exact format asked for (SDL converts if the
// hardware differs) and renders in SDL's audio callback. Leaves out device choice and
// hot-plug: a device that disappears simply stops calling back.
#include "SdlOutputDevice.h"

#include <SDL.h>

#include <mutex>

#include "MonotonicClock.h"

namespace qm {
namespace {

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
    ~ReturnSdlThreadStorage() { SDL_TLSCleanup(); }
};

} // namespace

std::optional<std::string> SdlOutputDevice::open(double rate, uint32_t periodFrames,
                                                 MainMixer& mixer) {
    std::lock_guard lock(sdlMutex());
    ReturnSdlThreadStorage returned; // after the error text has been copied out
    if (device_ != 0)
        return std::nullopt;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return std::string(SDL_GetError());
    mixer_ = &mixer;
    rate_ = rate;
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(periodFrames);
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
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        std::string error = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return error;
    }
    SDL_PauseAudioDevice(device_, 0);
    return std::nullopt;
}

void SdlOutputDevice::close() {
    std::lock_guard lock(sdlMutex());
    ReturnSdlThreadStorage returned;
    if (device_ == 0)
        return;
    // Joins SDL's audio thread: no callback runs after this.
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

} // namespace qm
