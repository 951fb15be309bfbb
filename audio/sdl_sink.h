// The codec's DAC on the host's default audio device. The device pulls
// blocks on a thread of its own at its own rate; the resampler between them
// converts the codec's exact rate and holds the latency steady.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio.h"
#include "audio/resampler.h"

namespace audio {

class SdlSink final : public AudioSink {
public:
    static constexpr uint32_t kPreferredRate = 48000;
    static constexpr int kCallbackFrames = 256;
    static constexpr double kDrainLimit = 0.2;  // seconds close() waits for the ring to empty

    // Opens the default device for 16-bit stereo, at 48000 Hz or whatever
    // rate it insists on. nullptr, with error set, when there is none.
    static std::unique_ptr<SdlSink> open(std::string& error, const ResamplerTuning& tuning = {});
    ~SdlSink() override;
    SdlSink(const SdlSink&) = delete;
    SdlSink& operator=(const SdlSink&) = delete;

    void play(const AudioFormat& fmt, const uint8_t* frames, int bytes) override;

    // Lets what is in the ring be heard (for a bounded time), then stops and
    // closes the device. Idempotent.
    void close() override;

    // One device block: the ring gets frames at least as often as the
    // device takes them.
    double feed_interval() const override { return static_cast<double>(frames_) / rate_; }

    uint32_t device_rate() const { return rate_; }
    int device_frames() const { return frames_; }
    ResamplerStats stats() const;

private:
    SdlSink() = default;
    static void callback(void* self, uint8_t* stream, int len);
    static void raise_callback_priority();
    void drain();

    uint32_t device_ = 0;
    uint32_t rate_ = 0;
    int frames_ = 0;
    std::unique_ptr<Resampler> resampler_;
    std::unique_ptr<StereoFrame[]> scratch_;
    std::atomic<bool> open_{false};
    bool callback_started_ = false;  // the callback's own
};

}  // namespace audio
