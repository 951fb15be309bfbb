// The one small interface between the codec and the host's audio services:
// the format of a DAC or ADC frame, where the DAC's frames go and where the
// ADC's come from. The back-ends (null, .WAV file, the host's audio device)
// implement it; a chip includes nothing else of audio/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace audio {

// The exact rate is rate_num / rate_den Hz (11025/2 for 5512.5 Hz).
// 8-bit samples are unsigned, 16-bit samples signed little-endian; a frame
// holds one sample per channel, left first.
struct AudioFormat {
    uint32_t rate_num = 8000;
    uint32_t rate_den = 1;
    int channels = 1;
    int bits = 8;
    bool operator==(const AudioFormat&) const = default;
};

inline int frame_bytes(const AudioFormat& fmt) { return fmt.channels * (fmt.bits / 8); }
inline uint8_t silence_byte(const AudioFormat& fmt) { return fmt.bits == 8 ? 0x80 : 0x00; }

// Where the codec's DAC output goes: whole frames in the format the DAC
// plays them, one or many per call, in the order played.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void play(const AudioFormat& fmt, const uint8_t* frames, int bytes) = 0;
    // The DAC is set to play this format from now on; frames in it may
    // follow, or none, when playback stops before its first sample period.
    virtual void set_format(const AudioFormat&) {}
    virtual void close() {}
    // The first failure to keep what was played, as one line naming where it
    // went and why; empty while there is none.
    virtual std::string error() const { return {}; }
    // A sink that plays in real time wants frames at least this often, in
    // seconds; 0 for one that takes them whenever they come.
    virtual double feed_interval() const { return 0.0; }
};

// What the codec's ADC delivers: whole frames in the capture format it asks
// for, one or many per call; many frames at once are the same bytes as the
// frames one by one. The source stands for everything in front of the
// converter, so the codec applies no input gain to it.
class InputSource {
public:
    virtual ~InputSource() = default;
    virtual void capture(const AudioFormat& fmt, uint8_t* frames, int bytes) = 0;
};

// The host's audio services of one machine, opened by whoever builds it.
struct Services {
    std::unique_ptr<AudioSink> output;
    std::unique_ptr<InputSource> input;
};

}  // namespace audio
