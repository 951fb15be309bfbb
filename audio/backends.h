// Choosing a back-end from what a machine file says: Output=sdl|null|wav:PATH
// and Input=silence|wav:PATH.
#pragma once

#include <memory>
#include <string>

#include "audio/audio.h"

namespace audio {

// "sdl" (or "" under the real-time clock): the host's audio device, or the
// null sink with one line on standard error when there is none; "wav:PATH":
// a .WAV file; anything else: null. nullptr, with one line in error, when the
// output cannot be honoured.
std::unique_ptr<AudioSink> open_output(const std::string& value, bool realtime, std::string& error);

// "wav:PATH": the file's samples; anything else: silence.
std::unique_ptr<InputSource> open_input(const std::string& value, std::string& error);

}  // namespace audio
