// The back-ends that need no host device: a sink that plays into nothing but
// keeps count, for tests and silent runs, and an input of silence.
#pragma once

#include <cstdint>

#include "audio/audio.h"

namespace audio {

class NullSink final : public AudioSink {
public:
    void play(const AudioFormat& fmt, const uint8_t* frames, int bytes) override;
    uint64_t frames() const { return frames_; }
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t frames_ = 0;
    uint64_t bytes_ = 0;
};

// Silence in whatever format is asked: 0x80 for 8-bit, 0x00 for 16-bit.
class SilenceInput final : public InputSource {
public:
    void capture(const AudioFormat& fmt, uint8_t* frames, int bytes) override;
};

}  // namespace audio
