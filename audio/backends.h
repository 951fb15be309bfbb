// Choosing a back-end from what a machine file says: Output=sdl|null|wav:PATH
// and Input=silence|wav:PATH.
#pragma once

#include <memory>
#include <string>

#include "audio/audio.h"

namespace audio {

// "sdl" (or "" under the real-time clock): the host's audio device, or the
// null sink when there is none, with one short line on standard error that
// begins with program's name; "wav:PATH": a .WAV file; anything else: null.
// nullptr, with one line in error, when the output cannot be honoured.
std::unique_ptr<AudioSink> open_output(const std::string& value, bool realtime, const std::string& program,
                                       std::string& error);

// The line that says there is no audio device, under kMaxNoDeviceLine
// characters: why is cut, at a "; " or a blank, to fit.
constexpr size_t kMaxNoDeviceLine = 99;
std::string no_device_line(const std::string& program, const std::string& why);

// "wav:PATH": the file's samples; anything else: silence.
std::unique_ptr<InputSource> open_input(const std::string& value, std::string& error);

// Both, the output first; false, with one line in error, when either cannot
// be opened.
bool open_services(const std::string& output, bool realtime, const std::string& input, const std::string& program,
                   Services& services, std::string& error);

}  // namespace audio
