#include "audio/resampler.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <numeric>

namespace audio {

namespace {

constexpr int kUnitBits = 40;        // the phase of one input frame spans 2^40 .. 2^41
constexpr uint64_t kMaxRatio = 256;  // input frames per output frame, beyond which rates are refused

int16_t clamp16(double value) {
    const long v = std::lround(value);
    return static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
}

int16_t sample16(const AudioFormat& fmt, const uint8_t* at) {
    if (fmt.bits == 8) return static_cast<int16_t>((at[0] - 128) * 256);
    return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
}

// Catmull-Rom through four points, at t in [0, 1) between p0 and p1.
double catmull_rom(double pm, double p0, double p1, double p2, double t) {
    const double a = -0.5 * pm + 1.5 * p0 - 1.5 * p1 + 0.5 * p2;
    const double b = pm - 2.5 * p0 + 2.0 * p1 - 0.5 * p2;
    const double c = 0.5 * (p1 - pm);
    return ((a * t + b) * t + c) * t + p0;
}

}  // namespace

StereoFrame to_stereo16(const AudioFormat& fmt, const uint8_t* frame, int bytes) {
    if ((fmt.bits != 8 && fmt.bits != 16) || fmt.channels < 1 || bytes < frame_bytes(fmt)) return {};
    const int sample_bytes = fmt.bits / 8;
    const int16_t left = sample16(fmt, frame);
    const int16_t right = fmt.channels >= 2 ? sample16(fmt, frame + sample_bytes) : left;
    return {left, right};
}

// ---- RateConverter -----------------------------------------------------------

bool RateConverter::takes_rates(uint32_t in_num, uint32_t in_den, uint32_t out_rate) {
    const uint64_t den = static_cast<uint64_t>(in_den) * out_rate;
    return in_num != 0 && den != 0 && in_num / den < kMaxRatio;
}

void RateConverter::set_rates(uint32_t in_num, uint32_t in_den, uint32_t out_rate) {
    uint64_t num = in_num;
    uint64_t den = static_cast<uint64_t>(in_den) * out_rate;
    if (!takes_rates(in_num, in_den, out_rate)) num = den = 1;
    const uint64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    const int width = std::bit_width(den);
    if (width <= kUnitBits) {
        // Exact: the unit is the reduced denominator scaled by a power of two.
        unit_ = static_cast<int64_t>(den << (kUnitBits - width + 1));
        nominal_ = static_cast<int64_t>(num << (kUnitBits - width + 1));
    } else {
        // Denominators this large come from no codec; round the step.
        unit_ = int64_t{1} << kUnitBits;
        nominal_ = std::llround(static_cast<double>(num) / static_cast<double>(den) * static_cast<double>(unit_));
    }
    whole_step_ = nominal_ % unit_ == 0;
    step_ = nominal_;
    phase_ = 0;
    homing_ = false;
    correction_ = 0.0;
    have_current_ = false;
    started_ = false;
    ahead_ = 0;
    pending_ = 1;
}

void RateConverter::set_correction(double relative) {
    if (std::isnan(relative)) relative = 0.0;
    relative = std::clamp(relative, -kMaxCorrection, kMaxCorrection);
    if (relative == 0.0 && whole_step_ && phase_ != 0) {
        if (homing_) return;
        homing_ = true;
        const auto rate = std::max<int64_t>(1, std::llround(kHomingRate * static_cast<double>(unit_)));
        homing_rate_ = phase_ >= unit_ / 2 ? rate : -rate;
        step_ = nominal_;
        correction_ = 0.0;
        return;
    }
    homing_ = false;
    correction_ = relative;
    step_ = nominal_ + std::llround(static_cast<double>(nominal_) * relative);
    step_ = std::max<int64_t>(step_, 1);
}

void RateConverter::push(const StereoFrame& frame) {
    window_[0] = started_ ? window_[1] : frame;
    window_[1] = frame;
    started_ = true;
    have_current_ = true;
}

// Moves the position to the frame the next output belongs to.
bool RateConverter::settle(FrameSource& in) {
    while (pending_ > 0) {
        if (ahead_ > 0) {
            window_[0] = window_[1];
            window_[1] = window_[2];
            window_[2] = window_[3];
            --ahead_;
        } else {
            StereoFrame frame;
            if (!in.next(frame)) return false;
            push(frame);
        }
        --pending_;
    }
    return have_current_;
}

void RateConverter::look_ahead(FrameSource& in) {
    while (ahead_ < 2) {
        StereoFrame frame;
        if (!in.next(frame)) return;
        window_[2 + ahead_] = frame;
        ++ahead_;
    }
}

StereoFrame RateConverter::interpolate() const {
    if (phase_ == 0) return window_[1];
    const double t = static_cast<double>(phase_) / static_cast<double>(unit_);
    const StereoFrame& pm = window_[0];
    const StereoFrame& p0 = window_[1];
    const StereoFrame& p1 = window_[2];
    const StereoFrame& p2 = ahead_ >= 2 ? window_[3] : window_[2];
    return {clamp16(catmull_rom(pm.left, p0.left, p1.left, p2.left, t)),
            clamp16(catmull_rom(pm.right, p0.right, p1.right, p2.right, t))};
}

void RateConverter::advance() {
    if (!homing_) {
        phase_ += step_;
        pending_ += phase_ / unit_;
        phase_ %= unit_;
        return;
    }
    // The nominal step is whole here; only the homing part moves the phase.
    pending_ += nominal_ / unit_;
    const int64_t room = homing_rate_ > 0 ? unit_ - phase_ : phase_;
    phase_ += homing_rate_ > 0 ? std::min(homing_rate_, room) : -std::min(-homing_rate_, room);
    if (phase_ == unit_) {
        phase_ = 0;
        ++pending_;
    }
    if (phase_ == 0) homing_ = false;
}

int RateConverter::convert(FrameSource& in, StereoFrame* out, int count) {
    int done = 0;
    while (done < count) {
        if (!settle(in)) break;
        if (phase_ != 0) {
            look_ahead(in);
            if (ahead_ == 0) break;  // between the last frame there is and one still to come
        }
        out[done++] = interpolate();
        advance();
    }
    return done;
}

// ---- FillControl ---------------------------------------------------------------

// A stream starts with the ring at its target, so the filter starts there
// too: one late or early pull at the start cannot swing it.
void FillControl::reset() {
    filtered_ = tuning_.target;
    integral_ = 0.0;
}

double FillControl::update(double fill_seconds, double elapsed_seconds) {
    const double alpha = 1.0 - std::exp(-elapsed_seconds / tuning_.smoothing);
    filtered_ += alpha * (fill_seconds - filtered_);
    const double e = error();
    const double limit = tuning_.limit;
    integral_ = std::clamp(integral_ + tuning_.integral_gain * e * elapsed_seconds, -limit, limit);
    return std::clamp(tuning_.gain * e + integral_, -limit, limit);
}

// ---- Resampler -------------------------------------------------------------------

class Resampler::RingReader final : public FrameSource {
public:
    explicit RingReader(Resampler& owner) : owner_(owner) {}
    bool next(StereoFrame& frame) override { return owner_.read_frame(frame); }

private:
    Resampler& owner_;
};

const HostClock& HostClock::steady() {
    class Steady final : public HostClock {
    public:
        double now() const override {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        }
    };
    static const Steady clock;
    return clock;
}

Resampler::Resampler(uint32_t out_rate, const ResamplerTuning& tuning, const HostClock& clock)
    : out_rate_(out_rate),
      tuning_(tuning),
      clock_(clock),
      mask_(std::bit_ceil(std::max<uint64_t>(tuning.capacity, 2)) - 1),
      ring_(std::make_unique<StereoFrame[]>(mask_ + 1)),
      control_(tuning.fill) {}

void Resampler::push(const AudioFormat& fmt, const uint8_t* frames, int bytes) {
    const int size = frame_bytes(fmt);
    if (size <= 0 || bytes < size) {
        // Not a whole frame: one frame of silence, as to_stereo16 makes it.
        push_frame(fmt, frames, bytes);
    } else {
        for (int at = 0; at + size <= bytes; at += size) push_frame(fmt, frames + at, size);
    }
    publish_stamp(write_.load(std::memory_order_relaxed));
}

bool Resampler::push_frame(const AudioFormat& fmt, const uint8_t* frame, int bytes) {
    pushed_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) > mask_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (!have_format_ || fmt.rate_num != last_format_.rate_num || fmt.rate_den != last_format_.rate_den) {
        const uint64_t m = marks_written_.load(std::memory_order_relaxed);
        if (m - marks_read_.load(std::memory_order_acquire) >= kMarks) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        marks_[m % kMarks] = {w, fmt.rate_num, fmt.rate_den};
        marks_written_.store(m + 1, std::memory_order_release);
        last_format_ = fmt;
        have_format_ = true;
    }
    ring_[w & mask_] = to_stereo16(fmt, frame, bytes);
    write_.store(w + 1, std::memory_order_release);
    return true;
}

void Resampler::publish_stamp(uint64_t write) {
    const double time = clock_.now();
    const uint64_t seq = stamp_seq_.load(std::memory_order_relaxed);
    stamp_seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    stamp_write_.store(write, std::memory_order_relaxed);
    stamp_time_.store(time, std::memory_order_relaxed);
    stamp_seq_.store(seq + 2, std::memory_order_release);
}

// The consumer runs above the producer's priority: rather than wait for a
// producer caught in the middle of a stamp, it keeps the one before.
Resampler::PushStamp Resampler::read_stamp() {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t before = stamp_seq_.load(std::memory_order_acquire);
        if (before & 1) continue;
        PushStamp s{stamp_write_.load(std::memory_order_relaxed), stamp_time_.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (stamp_seq_.load(std::memory_order_relaxed) == before) {
            stamp_seen_ = s;
            break;
        }
    }
    return stamp_seen_;
}

// Input frames that are the consumer's to come: those in the ring up to the
// latest push, and those the producer has made since, which a pull between
// two pushes does not find in the ring yet. Without them the fill would
// jump by a whole push with the pull's place between two pushes.
double Resampler::fill_frames() {
    const PushStamp s = read_stamp();
    const auto in_ring = static_cast<int64_t>(s.write - read_.load(std::memory_order_relaxed));
    const double since = std::clamp(clock_.now() - s.time, 0.0, tuning_.fill.push_gap);
    return std::max(0.0, static_cast<double>(in_ring) + since * in_rate());
}

// A rate mark at the read position stops the reader, so that the converter
// never mixes frames of two rates.
bool Resampler::read_frame(StereoFrame& frame) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return false;
    const uint64_t m = marks_read_.load(std::memory_order_relaxed);
    if (m != marks_written_.load(std::memory_order_acquire) && marks_[m % kMarks].at == r) return false;
    frame = ring_[r & mask_];
    read_.store(r + 1, std::memory_order_release);
    return true;
}

bool Resampler::apply_rate_mark() {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == write_.load(std::memory_order_acquire)) return false;
    const uint64_t m = marks_read_.load(std::memory_order_relaxed);
    if (m == marks_written_.load(std::memory_order_acquire) || marks_[m % kMarks].at != r) return false;
    const RateMark mark = marks_[m % kMarks];
    marks_read_.store(m + 1, std::memory_order_release);
    rate_num_ = mark.num;
    rate_den_ = mark.den;
    if (!RateConverter::takes_rates(rate_num_, rate_den_, out_rate_)) {
        // Played one to one: the fill is then measured at that rate, not
        // divided by a rate of 0.
        rate_num_ = out_rate_;
        rate_den_ = 1;
    }
    converter_.set_rates(rate_num_, rate_den_, out_rate_);
    locked_ = converter_.whole_step();
    return true;
}

uint64_t Resampler::pending() const {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
}

ResamplerStats Resampler::stats() const {
    ResamplerStats s;
    s.pushed = pushed_.load(std::memory_order_relaxed);
    s.dropped = dropped_.load(std::memory_order_relaxed);
    s.played = played_.load(std::memory_order_relaxed);
    s.starts = starts_.load(std::memory_order_relaxed);
    s.priming_frames = priming_frames_.load(std::memory_order_relaxed);
    s.underruns = underruns_.load(std::memory_order_relaxed);
    s.underrun_frames = underrun_frames_.load(std::memory_order_relaxed);
    s.fill = pending();
    s.correction = correction_.load(std::memory_order_relaxed);
    return s;
}

void Resampler::pull(StereoFrame* out, int count) {
    if (count <= 0) return;
    const uint64_t written = write_.load(std::memory_order_acquire);
    const bool producer_moved = written != write_seen_;
    write_seen_ = written;
    if (state_ == State::playing) pull_playing(out, count);
    else pull_waiting(out, count, producer_moved);
    correction_.store(converter_.correction(), std::memory_order_relaxed);
}

// Converts into out until it is full or the ring runs dry, crossing changes
// of rate on the way.
int Resampler::play(StereoFrame* out, int count) {
    RingReader reader(*this);
    int done = 0;
    for (;;) {
        done += converter_.convert(reader, out + done, count - done);
        if (done == count || !apply_rate_mark()) break;
    }
    played_.fetch_add(static_cast<uint64_t>(done), std::memory_order_relaxed);
    return done;
}

// Silence to play before the ring's first frame so that, by the next pull,
// the ring is at its target; count when it will not be there yet. A producer
// that stopped short of the target gets what it gave played at once.
int Resampler::lead_in(int count, bool producer_moved) {
    const uint64_t fill = pending();
    if (fill == 0 || rate_num_ == 0) return count;
    if (!producer_moved) return 0;
    const double per_out = in_rate() / out_rate_;
    const double need = tuning_.fill.target * in_rate() - fill_frames();
    if (need <= 0.0) return 0;
    const double lead = std::ceil(need / per_out - 1e-6);  // no extra frame for rounding
    return lead < count ? static_cast<int>(lead) : count;
}

// Idle, or dry inside a stream: playing resumes only with the ring at its
// target again, so that one gap does not become a train of short ones. The
// silence before a stream is priming, inside it an underrun; a stream that
// stays dry for idle_after has ended.
void Resampler::pull_waiting(StereoFrame* out, int count, bool producer_moved) {
    apply_rate_mark();
    const bool waiting_frames = pending() > 0;
    const int silence = lead_in(count, producer_moved);
    std::fill(out, out + silence, StereoFrame{});
    if (state_ == State::dry) {
        dry_frames_ += static_cast<uint64_t>(silence);
    } else if (waiting_frames) {
        priming_frames_.fetch_add(static_cast<uint64_t>(silence), std::memory_order_relaxed);
    }
    if (silence == count) {
        if (state_ == State::dry && static_cast<double>(dry_frames_) >= tuning_.idle_after * out_rate_) end_stream();
        return;
    }
    if (state_ == State::dry) {
        underruns_.fetch_add(1, std::memory_order_relaxed);
        underrun_frames_.fetch_add(dry_frames_, std::memory_order_relaxed);
    } else {
        starts_.fetch_add(1, std::memory_order_relaxed);
        control_.reset();
        locked_ = converter_.whole_step();
    }
    state_ = State::playing;
    dry_frames_ = 0;
    finish(out, silence + play(out + silence, count - silence), count);
}

void Resampler::end_stream() {
    state_ = State::idle;
    dry_frames_ = 0;
    converter_.set_rates(rate_num_, rate_den_, out_rate_);
}

// Sets the converter's correction from the fill. Whole-step rates pass
// frames through untouched while the fill stays near its target.
void Resampler::steer(int count) {
    const double fill = fill_frames() / in_rate();
    double correction = control_.update(fill, static_cast<double>(count) / out_rate_);
    if (converter_.whole_step()) {
        const double e = std::abs(control_.error());
        if (locked_ && e > tuning_.fill.unlock_band) locked_ = false;
        else if (!locked_ && e < tuning_.fill.lock_band) locked_ = true;
        if (locked_) {
            control_.clear_integral();
            correction = 0.0;
        }
    }
    converter_.set_correction(correction);
}

void Resampler::pull_playing(StereoFrame* out, int count) {
    steer(count);
    finish(out, play(out, count), count);
}

// Silence after the last frame when the ring ran dry inside this pull.
void Resampler::finish(StereoFrame* out, int done, int count) {
    if (done == count) return;
    std::fill(out + done, out + count, StereoFrame{});
    state_ = State::dry;
    dry_frames_ = static_cast<uint64_t>(count - done);
}

}  // namespace audio
