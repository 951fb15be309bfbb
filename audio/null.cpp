#include "audio/null.h"

#include <cstring>

namespace audio {

void NullSink::play(const AudioFormat& fmt, const uint8_t*, int bytes) {
    if (bytes <= 0) return;
    const int size = frame_bytes(fmt);
    if (size > 0) frames_ += static_cast<uint64_t>(bytes / size);
    bytes_ += static_cast<uint64_t>(bytes);
}

void SilenceInput::capture(const AudioFormat& fmt, uint8_t* frames, int bytes) {
    if (bytes > 0) std::memset(frames, silence_byte(fmt), static_cast<size_t>(bytes));
}

}  // namespace audio
