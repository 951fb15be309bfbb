#include "audio/sdl_sink.h"

#include <SDL.h>
#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <type_traits>

namespace audio {

namespace {

static_assert(sizeof(StereoFrame) == 2 * sizeof(int16_t) && std::is_standard_layout_v<StereoFrame>,
              "a StereoFrame is one interleaved 16-bit stereo frame");

// Long enough for the device to play the blocks it already has after the
// ring ran empty.
constexpr int kTailBlocks = 3;

// Above every ordinary thread, below a sound server's own (PipeWire's run at 83-88).
constexpr int kCallbackPriority = 20;

// SDL2, and the dozens of libraries it brings, are loaded only when a run
// plays to the host's device: linked, they were most of the start-up of a
// run to a file or to nothing.
constexpr const char* kSdlLibrary = "libSDL2-2.0.so.0";

struct SdlLibrary {
    decltype(&::SDL_GetError) GetError = nullptr;
    decltype(&::SDL_SetHint) SetHint = nullptr;
    decltype(&::SDL_InitSubSystem) InitSubSystem = nullptr;
    decltype(&::SDL_QuitSubSystem) QuitSubSystem = nullptr;
    decltype(&::SDL_OpenAudioDevice) OpenAudioDevice = nullptr;
    decltype(&::SDL_PauseAudioDevice) PauseAudioDevice = nullptr;
    decltype(&::SDL_CloseAudioDevice) CloseAudioDevice = nullptr;
    decltype(&::SDL_SetThreadPriority) SetThreadPriority = nullptr;
};

SdlLibrary Sdl;

template <typename Function>
bool find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Loads SDL once, for the rest of the process; false, with one line in
// error, when it is not there or lacks a function.
bool load_sdl(std::string& error) {
    static void* library = nullptr;
    if (library) return true;
    void* handle = dlopen(kSdlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = std::string("cannot load ") + kSdlLibrary + (why ? std::string(": ") + why : std::string());
        return false;
    }
    SdlLibrary found;
    if (!find(handle, "SDL_GetError", found.GetError) || !find(handle, "SDL_SetHint", found.SetHint) ||
        !find(handle, "SDL_InitSubSystem", found.InitSubSystem) ||
        !find(handle, "SDL_QuitSubSystem", found.QuitSubSystem) ||
        !find(handle, "SDL_OpenAudioDevice", found.OpenAudioDevice) ||
        !find(handle, "SDL_PauseAudioDevice", found.PauseAudioDevice) ||
        !find(handle, "SDL_CloseAudioDevice", found.CloseAudioDevice) ||
        !find(handle, "SDL_SetThreadPriority", found.SetThreadPriority)) {
        error = std::string(kSdlLibrary) + " lacks a function that the audio output needs";
        dlclose(handle);
        return false;
    }
    Sdl = found;
    library = handle;
    return true;
}

std::string sdl_error(const char* what) {
    std::string text = what;
    const char* why = Sdl.GetError();
    if (why && *why) text += std::string(": ") + why;
    return text;
}

// alsa-lib prints every step of a failed probe on standard error (eight lines
// on a machine with no card) before SDL moves on to its next driver. While
// SDL probes, its messages are kept instead; only when no device opens at
// all does the last one join our own line. alsa-lib is SDL's to load: if it
// is not on this machine there is nothing to quiet.
class QuietAlsaProbe {
public:
    QuietAlsaProbe() {
        library_ = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
        if (library_) set_handler_ = reinterpret_cast<SetHandler>(dlsym(library_, "snd_lib_error_set_handler"));
        last_[0] = '\0';
        if (set_handler_) set_handler_(&keep_last);
    }
    ~QuietAlsaProbe() {
        if (set_handler_) set_handler_(nullptr);  // alsa-lib's own handler again
        if (library_) dlclose(library_);
    }
    QuietAlsaProbe(const QuietAlsaProbe&) = delete;
    QuietAlsaProbe& operator=(const QuietAlsaProbe&) = delete;

    // "" when alsa-lib said nothing.
    static const char* last() { return last_; }

private:
    using Handler = void (*)(const char* file, int line, const char* function, int err, const char* fmt, ...);
    using SetHandler = int (*)(Handler);

    static void keep_last(const char*, int, const char*, int, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(last_, sizeof last_, fmt, args);
        va_end(args);
    }

    void* library_ = nullptr;
    SetHandler set_handler_ = nullptr;
    static inline char last_[160];
};

// Why no device opened, in SDL's words, without its "Couldn't open audio
// device: ", which the caller's line says already.
std::string device_error() {
    static constexpr char kSaid[] = "Couldn't open audio device: ";
    std::string text = Sdl.GetError();
    if (const size_t at = text.find(kSaid); at != std::string::npos) text.erase(at, sizeof kSaid - 1);
    return text.empty() ? "SDL_OpenAudioDevice failed" : text;
}

std::string with_alsa_message(std::string text) {
    if (*QuietAlsaProbe::last()) text += std::string("; alsa-lib: ") + QuietAlsaProbe::last();
    return text;
}

}  // namespace

std::unique_ptr<SdlSink> SdlSink::open(std::string& error, const ResamplerTuning& tuning) {
    if (!load_sdl(error)) return nullptr;
    Sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    Sdl.SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "tvplay");
    QuietAlsaProbe quiet;
    if (Sdl.InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error = with_alsa_message(sdl_error("SDL"));
        return nullptr;
    }
    std::unique_ptr<SdlSink> sink(new SdlSink());
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(kPreferredRate);
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = kCallbackFrames;
    want.callback = &SdlSink::callback;
    want.userdata = sink.get();
    SDL_AudioSpec have{};
    // A new device starts paused: the callback waits until the resampler is there.
    const SDL_AudioDeviceID device = Sdl.OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device == 0) {
        error = with_alsa_message(device_error());
        Sdl.QuitSubSystem(SDL_INIT_AUDIO);
        return nullptr;
    }
    sink->device_ = device;
    sink->rate_ = static_cast<uint32_t>(have.freq);
    sink->frames_ = have.samples > 0 ? have.samples : kCallbackFrames;
    // The producer is asked for frames once a block: until two blocks
    // have passed without them, it is still making them.
    ResamplerTuning ring = tuning;
    ring.fill.push_gap = std::max(ring.fill.push_gap, 2.0 * sink->feed_interval());
    sink->resampler_ = std::make_unique<Resampler>(sink->rate_, ring);
    sink->scratch_ = std::make_unique<StereoFrame[]>(static_cast<size_t>(sink->frames_));
    sink->open_.store(true);
    Sdl.PauseAudioDevice(device, 0);
    return sink;
}

SdlSink::~SdlSink() { close(); }

// The device's callback has one block's time to fill the block, however busy
// the host is. SDL calls it on a thread of its own at ordinary priority
// (through PulseAudio and through PipeWire alike, not on the server's
// real-time thread), and with every core busy such a thread now and then
// starts later than the server's cycle: the server then plays a block of
// silence, or drops one.
// So the thread that calls it is raised, once: to a real-time policy where
// the host allows it, else as SDL can (through the desktop's RealtimeKit or
// a lower nice value). The callback never waits or loops without bound, so
// a real-time policy costs the host nothing but its promptness.
void SdlSink::raise_callback_priority() {
    sched_param param{};
    param.sched_priority = kCallbackPriority;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return;
    Sdl.SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
}

void SdlSink::callback(void* self, uint8_t* stream, int len) {
    auto* sink = static_cast<SdlSink*>(self);
    if (!sink->callback_started_) {
        sink->callback_started_ = true;
        raise_callback_priority();
    }
    int frames = len / static_cast<int>(sizeof(StereoFrame));
    while (frames > 0) {
        const int n = std::min(frames, sink->frames_);
        sink->resampler_->pull(sink->scratch_.get(), n);
        const size_t bytes = static_cast<size_t>(n) * sizeof(StereoFrame);
        std::memcpy(stream, sink->scratch_.get(), bytes);
        stream += bytes;
        frames -= n;
    }
}

void SdlSink::play(const AudioFormat& fmt, const uint8_t* frames, int bytes) {
    const int size = frame_bytes(fmt);
    if (!open_.load(std::memory_order_relaxed) || size <= 0) return;
    const int whole = bytes - bytes % size;
    if (whole > 0) resampler_->push(fmt, frames, whole);
}

// Waits, for a bounded time, until the callback has taken every frame, then
// for the blocks the device still holds.
void SdlSink::drain() {
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + std::chrono::duration<double>(kDrainLimit);
    while (resampler_->pending() > 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::duration<double>(kTailBlocks * static_cast<double>(frames_) / rate_));
}

void SdlSink::close() {
    if (!open_.exchange(false)) return;
    drain();
    Sdl.CloseAudioDevice(device_);
    device_ = 0;
    Sdl.QuitSubSystem(SDL_INIT_AUDIO);
}

ResamplerStats SdlSink::stats() const { return resampler_->stats(); }

}  // namespace audio
