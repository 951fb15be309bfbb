// Between the codec, which plays frame by frame on the device thread at its
// own exact rate, and a host audio device, which pulls blocks at its rate on
// a thread of its own: a lock-free single-producer single-consumer ring and a
// rate converter whose ratio is nudged to hold the ring's fill steady.
//
// Nothing here knows about any audio library, so all of it can be driven by
// tests that play both sides themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/audio.h"

namespace audio {

struct StereoFrame {
    int16_t left = 0;
    int16_t right = 0;
    bool operator==(const StereoFrame&) const = default;
};

// One DAC frame as 16-bit signed stereo: 8-bit unsigned samples become
// (x - 128) << 8 exactly, 16-bit samples pass unchanged, mono plays on both
// channels. A short or malformed frame is silence.
StereoFrame to_stereo16(const AudioFormat& fmt, const uint8_t* frame, int bytes);

class FrameSource {
public:
    virtual bool next(StereoFrame& frame) = 0;  // false: nothing more for now

protected:
    ~FrameSource() = default;
};

// Resamples from an exact rational input rate to a whole output rate by
// 4-point cubic (Catmull-Rom) interpolation. The input position advances in
// integer steps of a fixed-point phase whose unit divides the nominal step
// exactly, so that without correction the ratio holds for any length of run.
// When the nominal step is a whole number of input frames and no correction
// is applied, output frames are input frames, bit for bit.
class RateConverter {
public:
    RateConverter() { set_rates(1, 1, 1); }

    // Starts afresh at a new pair of rates: the phase and the frames held are
    // dropped.
    void set_rates(uint32_t in_num, uint32_t in_den, uint32_t out_rate);

    // Scales the input step by (1 + relative). Asking for 0 when the nominal
    // step is whole first walks the phase onto the nearer whole frame, at
    // kHomingRate, so that exact pass-through resumes. A correction beyond
    // kMaxCorrection either way is held at it; one that is not a number is
    // none.
    void set_correction(double relative);
    double correction() const { return correction_; }

    bool whole_step() const { return whole_step_; }
    // Output frames are input frames, untouched, from here on.
    bool exact() const { return whole_step_ && phase_ == 0 && step_ == nominal_ && !homing_; }

    // Writes up to count frames and returns how many it wrote; fewer when
    // the source runs dry. Every input frame the source gave is played: when
    // the source runs dry the converter goes on up to the last frame it has,
    // standing in that frame for the one after it, so that the end of a
    // stream is not held back as look-ahead.
    int convert(FrameSource& in, StereoFrame* out, int count);

    // How fast the phase walks back onto a whole frame: this fraction of a
    // frame per output frame, a pitch change of 100 ppm for at most 0.1 s.
    static constexpr double kHomingRate = 1e-4;
    // Far beyond any clock's drift (the fill control asks for 300 ppm at
    // most), and small enough that the step stays positive and its sum
    // cannot overflow.
    static constexpr double kMaxCorrection = 0.5;

    // Whether set_rates takes these rates as they are; it plays any other
    // pair (a rate of 0, or more than 256 input frames per output frame)
    // one input frame per output frame.
    static bool takes_rates(uint32_t in_num, uint32_t in_den, uint32_t out_rate);

private:
    bool settle(FrameSource& in);
    void look_ahead(FrameSource& in);
    StereoFrame interpolate() const;
    void advance();
    void push(const StereoFrame& frame);

    int64_t unit_ = 1;     // the phase of one whole input frame
    int64_t nominal_ = 1;  // phase per output frame without correction
    int64_t step_ = 1;
    int64_t phase_ = 0;  // within the current frame, 0 <= phase_ < unit_
    bool whole_step_ = true;
    bool homing_ = false;
    int64_t homing_rate_ = 0;  // extra phase per frame while homing, signed
    double correction_ = 0.0;

    StereoFrame window_[4];  // previous, current, next, the one after
    bool have_current_ = false;
    bool started_ = false;
    int ahead_ = 0;        // real frames in window_[2..3]
    int64_t pending_ = 1;  // input frames to move past before the next output
};

// How the fill of the ring is held at its target. The fill counts the
// frames in the ring and those the producer has made since its latest push:
// a producer that pushes a block at a time leaves the ring itself anywhere
// between the target and a block below it at a pull, depending only on when
// the pull falls between two pushes. The target is then the time from the
// codec's DAC to the device's pull, and with the device's block (256 frames,
// 5.3 ms at 48 kHz) the latency that the host adds to the codec's own: 23 ms.
// The gains make a critically damped loop with a time constant of 20 s; 1 ms
// of error asks for 100 ppm.
struct FillTuning {
    double target = 0.018;          // seconds of input, the frames not yet pushed included
    double push_gap = 0.011;        // seconds after a push beyond which no more unpushed frames are counted
    double smoothing = 0.5;         // seconds: time constant of the fill's low-pass filter
    double gain = 0.1;              // correction per second of fill error
    double integral_gain = 2.5e-3;  // correction per second of error per second
    double limit = 300e-6;          // largest correction either way
    double lock_band = 0.001;       // whole-step rates: pass through once the error is inside this
    double unlock_band = 0.004;     // and until it leaves this
};

// A PI controller on the low-passed fill. Its output is the relative
// correction of the converter's ratio: positive takes input faster.
class FillControl {
public:
    explicit FillControl(const FillTuning& tuning = {}) : tuning_(tuning) { reset(); }

    void reset();
    void clear_integral() { integral_ = 0.0; }
    double update(double fill_seconds, double elapsed_seconds);
    double error() const { return filtered_ - tuning_.target; }  // seconds, after filtering
    const FillTuning& tuning() const { return tuning_; }

private:
    FillTuning tuning_;
    double filtered_ = 0.0;
    double integral_ = 0.0;
};

struct ResamplerTuning {
    FillTuning fill;
    uint32_t capacity = 16384;  // frames in the ring, rounded up to a power of two
    double idle_after = 0.1;    // seconds dry after which the stream has ended
};

struct ResamplerStats {
    uint64_t pushed = 0;           // frames the producer offered
    uint64_t dropped = 0;          // of which the ring had no room for
    uint64_t played = 0;           // output frames made from input
    uint64_t starts = 0;           // times playing started from idle
    uint64_t priming_frames = 0;   // silence played while frames waited for the target fill
    uint64_t underruns = 0;        // gaps inside a stream
    uint64_t underrun_frames = 0;  // silence played in those gaps, the refill to target included
    uint64_t fill = 0;             // frames in the ring now
    double correction = 0.0;       // the converter's ratio correction now
};

// Seconds on a monotonic clock: the steady clock of the host, or a test's own.
class HostClock {
public:
    virtual double now() const = 0;
    static const HostClock& steady();

protected:
    ~HostClock() = default;
};

// The ring and the converter, with their control. push() belongs to one
// producer thread, pull() to one consumer thread; stats() and pending() may
// be called from anywhere. Nothing allocates after construction.
class Resampler {
public:
    // The clock times the producer's pushes against the consumer's pulls.
    explicit Resampler(uint32_t out_rate, const ResamplerTuning& tuning = {},
                       const HostClock& clock = HostClock::steady());

    // Producer: whole DAC frames, one or many, all made by now. A change of
    // format reaches the consumer at exactly its first frame.
    void push(const AudioFormat& fmt, const uint8_t* frames, int bytes);

    // Consumer: always writes count frames. Silence while idle; playing
    // starts when the ring will hold its target through this pull, or when
    // the producer has stopped short of it. After a gap inside a stream
    // playing resumes the same way.
    void pull(StereoFrame* out, int count);

    uint64_t pending() const;  // frames in the ring
    ResamplerStats stats() const;
    uint32_t out_rate() const { return out_rate_; }

private:
    struct RateMark {
        uint64_t at = 0;  // the ring position of the first frame at this rate
        uint32_t num = 0;
        uint32_t den = 1;
    };
    class RingReader;
    friend class RingReader;
    enum class State { idle, playing, dry };

    struct PushStamp {
        uint64_t write = 0;  // the ring position after the push
        double time = 0.0;   // when it was made
    };

    bool push_frame(const AudioFormat& fmt, const uint8_t* frame, int bytes);
    void publish_stamp(uint64_t write);
    PushStamp read_stamp();
    double fill_frames();
    bool read_frame(StereoFrame& frame);
    bool apply_rate_mark();
    double in_rate() const { return static_cast<double>(rate_num_) / rate_den_; }
    int lead_in(int count, bool producer_moved);
    void pull_waiting(StereoFrame* out, int count, bool producer_moved);
    void pull_playing(StereoFrame* out, int count);
    int play(StereoFrame* out, int count);
    void finish(StereoFrame* out, int done, int count);
    void end_stream();
    void steer(int count);

    static constexpr int kMarks = 8;

    const uint32_t out_rate_;
    const ResamplerTuning tuning_;
    const HostClock& clock_;
    const uint64_t mask_;
    std::unique_ptr<StereoFrame[]> ring_;
    RateMark marks_[kMarks];

    // Producer side.
    std::atomic<uint64_t> write_{0};
    std::atomic<uint64_t> marks_written_{0};
    AudioFormat last_format_{};
    bool have_format_ = false;
    std::atomic<uint64_t> pushed_{0};
    std::atomic<uint64_t> dropped_{0};
    // The latest push's stamp, under a sequence count that is odd while
    // the producer writes it.
    std::atomic<uint64_t> stamp_seq_{0};
    std::atomic<uint64_t> stamp_write_{0};
    std::atomic<double> stamp_time_{0.0};

    // Consumer side.
    std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> marks_read_{0};
    State state_ = State::idle;
    uint32_t rate_num_ = 0;
    uint32_t rate_den_ = 1;
    RateConverter converter_;
    FillControl control_;
    bool locked_ = false;
    uint64_t write_seen_ = 0;  // the producer's position at the previous pull
    uint64_t dry_frames_ = 0;  // silence played since the ring ran dry
    PushStamp stamp_seen_;     // the latest stamp read whole
    std::atomic<uint64_t> played_{0};
    std::atomic<uint64_t> starts_{0};
    std::atomic<uint64_t> priming_frames_{0};
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> underrun_frames_{0};
    std::atomic<double> correction_{0.0};
};

}  // namespace audio
