#include "audio/backends.h"

#include <cstdio>

#include "audio/null.h"
#include "audio/wav_file.h"

#if TVPLAY_HAVE_SDL
#include "audio/sdl_sink.h"
#endif

namespace audio {

namespace {

std::unique_ptr<AudioSink> open_host_device() {
#if TVPLAY_HAVE_SDL
    std::string why;
    if (auto sink = SdlSink::open(why)) return sink;
#else
    const std::string why = "this build has no host audio";
#endif
    std::fprintf(stderr, "tvplay: no audio device could be opened (%s); playing to null output\n", why.c_str());
    return std::make_unique<NullSink>();
}

}  // namespace

std::unique_ptr<AudioSink> open_output(const std::string& value, bool realtime, std::string& error) {
    if (value == "sdl" || (value.empty() && realtime)) {
        if (!realtime) {
            error = "Output=sdl needs Clock=realtime";
            return nullptr;
        }
        return open_host_device();
    }
    if (value.rfind("wav:", 0) == 0) {
        auto sink = std::make_unique<WavFileSink>(value.substr(4));
        if (!sink->ok()) {
            error = sink->error();
            return nullptr;
        }
        return sink;
    }
    return std::make_unique<NullSink>();
}

std::unique_ptr<InputSource> open_input(const std::string& value, std::string& error) {
    if (value.rfind("wav:", 0) == 0) {
        auto input = std::make_unique<WavFileInput>(value.substr(4));
        if (!input->ok()) {
            error = input->error();
            return nullptr;
        }
        return input;
    }
    return std::make_unique<SilenceInput>();
}

}  // namespace audio
