#include "audio/null.h"

#include <cstring>

namespace audio {

void NullSink::play(const AudioFormat&, const uint8_t*, int bytes) {
    ++frames_;
    bytes_ += static_cast<uint64_t>(bytes);
}

void SilenceInput::capture(const AudioFormat& fmt, uint8_t* frame, int bytes) {
    if (bytes > 0) std::memset(frame, silence_byte(fmt), static_cast<size_t>(bytes));
}

}  // namespace audio
