#include "audio/backends.h"

#include <cstdio>

#include "audio/null.h"
#include "audio/wav_file.h"

#if TVPLAY_HAVE_SDL
#include "audio/sdl_sink.h"
#endif

namespace audio {

namespace {

constexpr char kEllipsis[] = "...";

// why, at most room characters: whole "; " parts while they fit, else its
// words, and "..." where something was left out.
std::string shortened(const std::string& why, size_t room) {
    if (why.size() <= room) return why;
    const size_t keep = room > sizeof kEllipsis - 1 ? room - (sizeof kEllipsis - 1) : 0;
    size_t cut = why.rfind("; ", keep);
    if (cut == std::string::npos || cut == 0) cut = why.rfind(' ', keep);
    if (cut == std::string::npos || cut == 0) cut = keep;
    return why.substr(0, cut) + kEllipsis;
}

std::unique_ptr<AudioSink> open_host_device(const std::string& program) {
#if TVPLAY_HAVE_SDL
    std::string why;
    if (auto sink = SdlSink::open(why)) return sink;
#else
    const std::string why = "this build has no host audio";
#endif
    std::fprintf(stderr, "%s\n", no_device_line(program, why).c_str());
    return std::make_unique<NullSink>();
}

}  // namespace

std::string no_device_line(const std::string& program, const std::string& why) {
    const std::string head = program + ": no audio device (";
    const std::string tail = "); playing to null output";
    const size_t fixed = head.size() + tail.size();
    const size_t room = kMaxNoDeviceLine > fixed ? kMaxNoDeviceLine - fixed : 0;
    return head + shortened(why, room) + tail;
}

std::unique_ptr<AudioSink> open_output(const std::string& value, bool realtime, const std::string& program,
                                       std::string& error) {
    if (value == "sdl" || (value.empty() && realtime)) {
        if (!realtime) {
            error = "Output=sdl needs Clock=realtime";
            return nullptr;
        }
        return open_host_device(program);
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

bool open_services(const std::string& output, bool realtime, const std::string& input, const std::string& program,
                   Services& services, std::string& error) {
    services.output = open_output(output, realtime, program, error);
    if (!services.output) return false;
    services.input = open_input(input, error);
    return services.input != nullptr;
}

}  // namespace audio
