// The ring and rate converter between the codec and a host audio device,
// driven from both sides by the test on a simulated timeline.
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using audio::AudioFormat;
using audio::RateConverter;
using audio::Resampler;
using audio::ResamplerTuning;
using audio::StereoFrame;

constexpr double kPi = 3.14159265358979323846;

// Frame i of a counting pattern: never silence, and every frame distinct
// from its neighbours.
StereoFrame count_frame(uint64_t i) {
    const auto left = static_cast<uint16_t>(i + 1);
    return {static_cast<int16_t>(left), static_cast<int16_t>(static_cast<uint16_t>(~left))};
}

// The pattern index of a pattern frame, modulo 65536.
uint64_t count_index(const StereoFrame& f) { return static_cast<uint16_t>(static_cast<uint16_t>(f.left) - 1); }

// Frames from a vector; only the first `available` of them can be read yet.
class VectorSource final : public audio::FrameSource {
public:
    std::vector<StereoFrame> frames;
    size_t available = 0;
    size_t next_index = 0;
    bool next(StereoFrame& frame) override {
        if (next_index >= available || next_index >= frames.size()) return false;
        frame = frames[next_index++];
        return true;
    }
};

// An endless source of one frame, for runs too long to keep.
class CountingSource final : public audio::FrameSource {
public:
    uint64_t limit = 0;
    uint64_t taken = 0;
    bool next(StereoFrame& frame) override {
        if (taken >= limit) return false;
        frame = count_frame(taken++);
        return true;
    }
};

// ---- one DAC frame to 16-bit stereo --------------------------------------------

TEST(StereoConversion, EightBitUnsignedSixteenBitSignedMonoOnBoth) {
    struct Case {
        AudioFormat fmt;
        std::vector<uint8_t> bytes;
        int16_t left, right;
    };
    const Case cases[] = {
        {{8000, 1, 1, 8}, {0x00}, -32768, -32768},        {{8000, 1, 1, 8}, {0x80}, 0, 0},
        {{8000, 1, 1, 8}, {0xFF}, 32512, 32512},          {{8000, 1, 2, 8}, {0x81, 0x7F}, 256, -256},
        {{8000, 1, 1, 16}, {0x34, 0x12}, 0x1234, 0x1234}, {{8000, 1, 2, 16}, {0x01, 0x80, 0xFF, 0x7F}, -32767, 32767},
        {{8000, 1, 2, 16}, {0x01, 0x80}, 0, 0},  // short frame
    };
    for (const Case& c : cases) {
        const StereoFrame f = audio::to_stereo16(c.fmt, c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(f.left, c.left) << "bits " << c.fmt.bits << " channels " << c.fmt.channels;
        EXPECT_EQ(f.right, c.right) << "bits " << c.fmt.bits << " channels " << c.fmt.channels;
    }
}

// ---- the converter alone -----------------------------------------------------------

TEST(RateConverter, WholeStepPassesFramesThroughExactlyAcrossStalls) {
    struct Case {
        uint32_t num, den, out;
        size_t stride;  // input frames per output frame
    };
    const Case cases[] = {{48000, 1, 48000, 1}, {96000, 2, 48000, 1}, {88200, 1, 44100, 2}};
    for (const Case& c : cases) {
        RateConverter conv;
        conv.set_rates(c.num, c.den, c.out);
        ASSERT_TRUE(conv.exact());
        VectorSource src;
        for (uint64_t i = 0; i < 5000; ++i) src.frames.push_back(count_frame(i));
        std::vector<StereoFrame> out(5000);
        size_t done = 0;
        // The input arrives in uneven pieces; each stall must leave no trace.
        for (size_t piece = 1; src.available < src.frames.size(); piece = piece * 3 % 97 + 1) {
            src.available = std::min(src.frames.size(), src.available + piece);
            done += static_cast<size_t>(conv.convert(src, out.data() + done, static_cast<int>(out.size() - done)));
        }
        ASSERT_EQ(done, 5000 / c.stride) << c.num << "/" << c.den << " -> " << c.out;
        for (size_t k = 0; k < done; ++k) ASSERT_EQ(out[k], count_frame(k * c.stride)) << "output frame " << k;
    }
}

TEST(RateConverter, FractionalRatesHoldTheirExactRatioOverTenMinutes) {
    struct Case {
        uint32_t num, den, out;
    };
    const Case cases[] = {{11025, 2, 48000}, {192000, 7, 44100}, {192000, 7, 48000}};
    for (const Case& c : cases) {
        const double in_rate = static_cast<double>(c.num) / c.den;
        RateConverter conv;
        conv.set_rates(c.num, c.den, c.out);
        EXPECT_FALSE(conv.exact());
        CountingSource src;
        src.limit = static_cast<uint64_t>(std::llround(600.0 * in_rate));
        std::vector<StereoFrame> out(4096);
        uint64_t produced = 0;
        for (int n = 0; (n = conv.convert(src, out.data(), static_cast<int>(out.size()))) > 0;) produced += n;
        // Outputs stand at k * in/out input frames, up to the last input
        // frame: within one frame of that over the whole run, far inside 1e-6.
        const double expected = static_cast<double>(src.limit - 1) * c.out / in_rate + 1.0;
        EXPECT_NEAR(static_cast<double>(produced), expected, 1.0) << c.num << "/" << c.den;
    }
}

// A sine at the input rate comes out as the same sine at the output rate:
// a wrong ratio would slide its phase by whole radians over the run.
TEST(RateConverter, SineKeepsItsPitchAndPhaseAtFractionalRates) {
    struct Case {
        uint32_t num, den, out;
        double freq;
    };
    const Case cases[] = {{11025, 2, 48000, 441.0}, {192000, 7, 44100, 1000.0}};
    for (const Case& c : cases) {
        const double in_rate = static_cast<double>(c.num) / c.den;
        VectorSource src;
        const size_t frames = static_cast<size_t>(10.0 * in_rate);
        for (size_t i = 0; i < frames; ++i) {
            const auto v = static_cast<int16_t>(std::lround(16000.0 * std::sin(2 * kPi * c.freq * i / in_rate)));
            src.frames.push_back({v, static_cast<int16_t>(-v)});
        }
        src.available = frames;
        RateConverter conv;
        conv.set_rates(c.num, c.den, c.out);
        std::vector<StereoFrame> out(static_cast<size_t>(11.0 * c.out));
        const int n = conv.convert(src, out.data(), static_cast<int>(out.size()));
        ASSERT_GT(n, static_cast<int>(9.9 * c.out));
        // The first and last frames lack a true neighbour on one side.
        const int edge = 64;
        double worst = 0.0;
        for (int k = edge; k < n - edge; ++k) {
            const double ideal = 16000.0 * std::sin(2 * kPi * c.freq * k / c.out);
            worst = std::max(worst, std::abs(out[static_cast<size_t>(k)].left - ideal));
            ASSERT_EQ(out[static_cast<size_t>(k)].right, -out[static_cast<size_t>(k)].left) << k;
        }
        EXPECT_LT(worst, 16000.0 * 0.005) << c.freq << " Hz at " << in_rate;
    }
}

// After a correction at equal rates the phase walks back onto a whole frame:
// from then on frames pass untouched, and none was skipped or repeated.
TEST(RateConverter, ReturnsToExactPassThroughAfterACorrection) {
    for (const double correction : {250e-6, -250e-6}) {
        RateConverter conv;
        conv.set_rates(48000, 1, 48000);
        VectorSource src;
        for (uint64_t i = 0; i < 40000; ++i) src.frames.push_back(count_frame(i));
        src.available = src.frames.size();
        std::vector<StereoFrame> out(40000);
        conv.set_correction(correction);
        int done = conv.convert(src, out.data(), 3000);
        EXPECT_FALSE(conv.exact());
        conv.set_correction(0.0);
        while (!conv.exact() && done < 20000) done += conv.convert(src, out.data() + done, 1);
        ASSERT_TRUE(conv.exact()) << "no whole frame reached at " << correction;
        const int first_exact = done;
        done += conv.convert(src, out.data() + done, 10000);
        ASSERT_EQ(done, first_exact + 10000);
        const uint64_t at = count_index(out[static_cast<size_t>(first_exact)]);
        for (int k = first_exact; k < done; ++k)
            ASSERT_EQ(out[static_cast<size_t>(k)], count_frame(at + static_cast<uint64_t>(k - first_exact)));
        const double drift = static_cast<double>(at) - first_exact;
        EXPECT_GT(drift * correction, 0.0) << "the correction must have moved the position its way";
        EXPECT_LE(std::abs(drift), 3.0);
    }
}

// The converter's own API takes any double: beyond the range a correction is
// held at 0.5 either way, not a number is none; the step stays positive
// and every frame that comes out is one of the input's or between two.
TEST(RateConverter, CorrectionsOutsideTheRangeAreHeldAtItsEdge) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double asked;
        double held;
    } cases[] = {{1e300, 0.5}, {inf, 0.5}, {0.75, 0.5},  {-1e300, -0.5}, {-inf, -0.5},
                 {-1.0, -0.5}, {nan, 0.0}, {0.25, 0.25}, {-0.5, -0.5}};
    for (const Case& c : cases) {
        RateConverter conv;
        conv.set_rates(48000, 1, 48000);
        conv.set_correction(c.asked);
        EXPECT_EQ(conv.correction(), c.held) << c.asked;
        CountingSource src;
        src.limit = 4000;
        std::vector<StereoFrame> out(1000);
        const int made = conv.convert(src, out.data(), static_cast<int>(out.size()));
        ASSERT_EQ(made, 1000) << c.asked;
        // Input frame index per output frame: 1 + held, give or take the
        // one frame of look-ahead.
        const double expected_taken = 1000 * (1 + c.held);
        EXPECT_NEAR(static_cast<double>(src.taken), expected_taken, 3.0) << c.asked;
        for (const StereoFrame& f : out) ASSERT_GT(f.left, 0) << c.asked;
        if (c.held == 0.0) {
            for (int k = 0; k < made; ++k)
                ASSERT_EQ(out[static_cast<size_t>(k)], count_frame(static_cast<uint64_t>(k)));
        }
    }
}

// ---- the ring and its control, both sides on one simulated clock ------------------

// A clock that moves only when the test moves it.
class TestClock final : public audio::HostClock {
public:
    double now() const override { return seconds; }
    double seconds = 0.0;
};

// For tests that push and pull without a timeline: no time passes.
const TestClock kStill;

// The producer makes frames at exactly in_rate * speed (its clock against
// the device's) and pushes what it has made every 250 us, or every
// push_every seconds as the machine's device thread does for a device; the
// consumer pulls blocks at the device's rate.
class Duplex {
public:
    Duplex(uint32_t num, uint32_t den, uint32_t out_rate, const ResamplerTuning& tuning = {})
        : resampler(out_rate, tuning, clock_), fmt_{num, den, 2, 16}, out_rate_(out_rate) {}

private:
    TestClock clock_;  // before the resampler, which keeps a reference to it

public:
    Resampler resampler;
    double speed = 1.0;
    bool producing = true;
    bool catch_up = false;    // a producer that was held up plays what fell due meanwhile, at once
    double push_every = 0.0;  // 0: at every step of the clock
    double next_push = 0.0;   // when the producer pushes next
    int block = 256;
    std::vector<StereoFrame> out;  // kept only when keep is set
    bool keep = true;
    uint64_t pushed = 0;
    double fill_at_pull = 0.0;  // seconds, just before the latest pull
    double max_correction = 0.0;

    void push_frames(uint64_t n) {
        for (uint64_t k = 0; k < n; ++k, ++pushed) {
            const StereoFrame f = count_frame(pushed);
            const uint8_t bytes[4] = {static_cast<uint8_t>(f.left), static_cast<uint8_t>(f.left >> 8),
                                      static_cast<uint8_t>(f.right), static_cast<uint8_t>(f.right >> 8)};
            resampler.push(fmt_, bytes, 4);
        }
    }

    // Runs the clock for the given time: bursts, and a pull whenever a
    // block falls due.
    void run(double seconds) {
        const double end = now_ + seconds;
        while (now_ < end) {
            now_ += kStep;
            clock_.seconds = now_;
            due_ += kStep * speed * fmt_.rate_num / fmt_.rate_den;
            const auto whole = static_cast<uint64_t>(due_);
            if (producing && now_ >= next_push - 1e-9) {
                push_frames(whole);
                due_ -= static_cast<double>(whole);
                while (next_push <= now_ + 1e-9) next_push += push_every > 0.0 ? push_every : kStep;
            } else if (!producing && !catch_up) {
                due_ -= static_cast<double>(whole);
            }
            while (static_cast<double>(pulled_ + static_cast<uint64_t>(block)) / out_rate_ <= now_) pull();
        }
    }

    void pull() {
        std::vector<StereoFrame> b(static_cast<size_t>(block));
        fill_at_pull = fill_seconds();
        resampler.pull(b.data(), block);
        max_correction = std::max(max_correction, std::abs(resampler.stats().correction));
        pulled_ += static_cast<uint64_t>(block);
        if (keep) out.insert(out.end(), b.begin(), b.end());
    }

    double fill_seconds() const { return static_cast<double>(resampler.pending()) * fmt_.rate_den / fmt_.rate_num; }
    uint64_t pulled() const { return pulled_; }

    double now() const { return now_; }

private:
    static constexpr double kStep = 250e-6;
    AudioFormat fmt_;
    uint32_t out_rate_;
    double now_ = 0.0;
    double due_ = 0.0;
    uint64_t pulled_ = 0;
};

size_t first_sound(const std::vector<StereoFrame>& out) {
    size_t k = 0;
    while (k < out.size() && out[k] == StereoFrame{}) ++k;
    return k;
}

// Frames from `from` up to the next silence.
size_t first_sound_after_sound(const std::vector<StereoFrame>& out, size_t from) {
    size_t k = from;
    while (k < out.size() && !(out[k] == StereoFrame{})) ++k;
    return k - from;
}

TEST(Resampler, EqualRatesPlayEveryFrameExactlyAfterPriming) {
    Duplex d(48000, 1, 48000);
    d.run(30.0);
    const size_t start = first_sound(d.out);
    ASSERT_LT(start, d.out.size());
    const uint64_t played = d.out.size() - start;
    for (uint64_t k = 0; k < played; ++k) ASSERT_EQ(d.out[start + k], count_frame(k)) << "output frame " << k;
    const auto s = d.resampler.stats();
    EXPECT_EQ(s.underruns, 0u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(d.max_correction, 0.0);
    // It holds its target, 18 ms, from the start: the first frame, due at
    // time 0, plays when the block after its pull begins.
    EXPECT_NEAR(d.fill_at_pull, 0.018, 0.0003);
    EXPECT_NEAR(static_cast<double>(start + 256) / 48000, 0.018, 0.0003);
}

// A producer that is 5 ms early right after the start and then makes up for
// it (a device thread woken late) must not knock pass-through off.
TEST(Resampler, AnEarlyBurstRightAfterTheStartLeavesPassThroughAlone) {
    Duplex d(48000, 1, 48000);
    while (d.resampler.stats().starts == 0) d.run(250e-6);
    d.push_frames(240);
    d.run(256.0 / 48000);  // the first pull after the start sees them
    d.producing = false;
    d.run(0.005);
    d.producing = true;
    d.run(5.0);
    const size_t start = first_sound(d.out);
    for (size_t k = start; k < d.out.size(); ++k) ASSERT_EQ(d.out[k], count_frame(k - start)) << "output frame " << k;
    EXPECT_EQ(d.max_correction, 0.0);
    EXPECT_EQ(d.resampler.stats().underruns, 0u);
}

// The fill is knocked off its target (a burst, a producer whose clock runs
// fast or slow): the control brings it back without dropping or inserting.
TEST(Resampler, FillControlPullsAPerturbedFillBackToTarget) {
    struct Case {
        uint32_t num, den, out;
        double speed;
        uint64_t burst;
    };
    const Case cases[] = {
        {192000, 7, 44100, 1.0, 300},  // 11 ms too full
        {11025, 2, 48000, 1.0 + 150e-6, 0},
        {11025, 2, 48000, 1.0 - 150e-6, 0},
        {48000, 1, 48000, 1.0, 400},  // outside the dead band: the nudge engages
    };
    for (const Case& c : cases) {
        Duplex d(c.num, c.den, c.out);
        d.keep = false;
        d.speed = c.speed;
        d.run(1.0);
        d.push_frames(c.burst);
        d.run(600.0);
        const auto s = d.resampler.stats();
        const std::string which = std::to_string(c.num) + "/" + std::to_string(c.den) + " speed " +
                                  std::to_string(c.speed) + " burst " + std::to_string(c.burst);
        // Whole-step rates stop steering inside the 1 ms lock band; a burst
        // of the producer is 0.25 ms.
        EXPECT_NEAR(d.fill_at_pull, 0.018, 0.0013) << which;
        EXPECT_EQ(s.underruns, 0u) << which;
        EXPECT_EQ(s.dropped, 0u) << which;
        EXPECT_EQ(s.played + s.priming_frames, d.pulled()) << which;  // no silence after the start
        EXPECT_LE(d.max_correction, 300e-6) << which;
        EXPECT_GT(d.max_correction, 0.0) << which;
        if (c.speed != 1.0) {
            EXPECT_NEAR(s.correction, c.speed - 1.0, 30e-6) << which;
        }
    }
}

TEST(Resampler, EqualRatesReturnToExactPassThroughAfterTheNudge) {
    Duplex d(48000, 1, 48000);
    d.run(1.0);
    d.push_frames(400);
    d.run(120.0);
    EXPECT_EQ(d.resampler.stats().correction, 0.0);
    // The last ten seconds are input frames, consecutive and untouched.
    const size_t tail = 480000;
    const size_t from = d.out.size() - tail;
    const uint64_t index = count_index(d.out[from]);
    for (size_t k = 0; k < tail; ++k) ASSERT_EQ(d.out[from + k], count_frame(index + k)) << "output frame " << from + k;
    EXPECT_GT(d.max_correction, 0.0);
    EXPECT_EQ(d.resampler.stats().underruns, 0u);
}

// A producer that pushes once a block, as the machine's device thread feeds
// a device: the ring then holds up to a block less at a pull that comes just
// before a push than at one just after it. Where the pulls fall between the
// pushes, and a move of that place during the play (the device thread's
// wake-ups are re-timed by the board's interrupts), must not move the fill
// that the control holds: at equal rates every frame passes untouched.
TEST(Resampler, WhereThePullsFallBetweenBlockPushesLeavesPassThroughAlone) {
    const double block = 256.0 / 48000;
    struct Case {
        double first;  // the pushes come this far into each block, as a fraction of it
        double later;  // and after the first second this far
    };
    const Case cases[] = {{0.1, 0.1}, {0.5, 0.5}, {0.95, 0.95}, {0.05, 0.95}, {0.95, 0.05}, {0.5, 1.0}};
    for (const Case& c : cases) {
        Duplex d(48000, 1, 48000);
        d.push_every = block;
        d.next_push = c.first * block;
        d.run(1.0);
        d.next_push += (c.later - c.first) * block;
        d.run(10.0);
        const std::string which = "pushes at " + std::to_string(c.first) + ", then " + std::to_string(c.later);
        const size_t start = first_sound(d.out);
        ASSERT_LT(start, d.out.size()) << which;
        for (size_t k = start; k < d.out.size(); ++k)
            ASSERT_EQ(d.out[k], count_frame(k - start)) << which << ", frame " << k;
        EXPECT_EQ(d.max_correction, 0.0) << which;
        EXPECT_EQ(d.resampler.stats().underruns, 0u) << which;
        // The frames made since the latest push count towards the target.
        const double unpushed = (1.0 - c.later) * block;
        EXPECT_NEAR(d.fill_at_pull, 0.018 - unpushed, 0.0006) << which;
    }
}

TEST(Resampler, PrimingWaitsForTheTargetThenStartsOnTheRightFrame) {
    Resampler r(48000, {}, kStill);  // target 18 ms: 864 frames
    const AudioFormat fmt{48000, 1, 2, 16};
    uint64_t n = 0;
    auto push = [&](int count) {
        for (int k = 0; k < count; ++k, ++n) {
            const StereoFrame f = count_frame(n);
            const uint8_t b[4] = {static_cast<uint8_t>(f.left), static_cast<uint8_t>(f.left >> 8),
                                  static_cast<uint8_t>(f.right), static_cast<uint8_t>(f.right >> 8)};
            r.push(fmt, b, 4);
        }
    };
    StereoFrame out[256];
    push(500);
    r.pull(out, 256);
    for (const StereoFrame& f : out) ASSERT_EQ(f, StereoFrame{});
    push(200);  // 700: 164 frames short of the target
    r.pull(out, 256);
    for (int k = 0; k < 164; ++k) ASSERT_EQ(out[k], StereoFrame{}) << k;
    for (int k = 164; k < 256; ++k) ASSERT_EQ(out[k], count_frame(static_cast<uint64_t>(k - 164))) << k;
    EXPECT_EQ(r.stats().starts, 1u);
    EXPECT_EQ(r.stats().priming_frames, 256u + 164u);
    EXPECT_EQ(r.pending(), 700u - 92u);
}

TEST(Resampler, AProducerThatStopsShortOfTheTargetIsStillHeard) {
    Resampler r(48000, {}, kStill);
    const AudioFormat fmt{11025, 2, 1, 8};
    const uint8_t loud = 0xC0;
    for (int k = 0; k < 20; ++k) r.push(fmt, &loud, 1);  // 3.6 ms of the 18 ms target
    StereoFrame out[256];
    r.pull(out, 256);
    EXPECT_EQ(first_sound({out, out + 256}), 256u);
    r.pull(out, 256);  // nothing new came: the producer has stopped
    int sounding = 0;
    for (const StereoFrame& f : out) sounding += f.left == 0x4000 && f.right == 0x4000;
    // 20 frames at 5512.5 Hz span 19 * 48000 / 5512.5 output frames, the last one included.
    EXPECT_EQ(first_sound({out, out + 256}), 0u);
    EXPECT_EQ(sounding, 166);
    EXPECT_EQ(r.pending(), 0u);
}

// A producer held up for 50 ms, shorter than the 100 ms after which a
// stream has ended; either it plays what fell due meanwhile at once, as the
// machine's device thread does, or those frames never come.
TEST(Resampler, AGapInsideAStreamIsCountedAndItsEndIsNot) {
    for (const bool catch_up : {false, true}) {
        Duplex d(48000, 1, 48000);
        d.catch_up = catch_up;
        d.run(2.0);
        d.producing = false;
        d.run(0.05);
        d.producing = true;
        d.run(2.0);
        auto s = d.resampler.stats();
        EXPECT_EQ(s.underruns, 1u) << "catch-up " << catch_up;
        // The silence inside the stream is exactly what was counted, and the
        // frames on either side of it follow each other.
        const size_t start = first_sound(d.out);
        const size_t gap = start + first_sound_after_sound(d.out, start);
        const size_t resumed = gap + first_sound({d.out.begin() + static_cast<long>(gap), d.out.end()});
        ASSERT_LT(resumed + 256, d.out.size());
        EXPECT_EQ(s.underrun_frames, resumed - gap) << "catch-up " << catch_up;
        EXPECT_EQ(first_sound_after_sound(d.out, resumed), d.out.size() - resumed) << "one gap only";
        for (size_t k = start; k < gap; ++k) ASSERT_EQ(d.out[k], count_frame(k - start)) << "output frame " << k;
        for (size_t k = 0; k < 256; ++k)
            ASSERT_EQ(d.out[resumed + k], count_frame(gap - start + k)) << "output frame " << resumed + k;
        // Without the late frames the ring is refilled to its target first:
        // the silence is as long as the producer was away. With them, it is
        // that less what the ring held.
        const double silence = static_cast<double>(resumed - gap) / 48000;
        EXPECT_NEAR(silence, catch_up ? 0.050 - 0.018 : 0.050, 256.0 / 48000) << "catch-up " << catch_up;

        d.producing = false;
        d.run(1.0);
        d.producing = true;
        d.run(1.0);
        s = d.resampler.stats();
        EXPECT_EQ(s.underruns, 1u) << "the end of a stream is no underrun";
        EXPECT_EQ(s.starts, 2u);
    }
}

TEST(Resampler, AChangeOfRateTakesEffectAtItsFrame) {
    ResamplerTuning tuning;
    tuning.fill.target = 0.001;
    Resampler r(48000, tuning, kStill);
    const AudioFormat fast{48000, 1, 1, 16};
    const AudioFormat slow{24000, 1, 1, 16};
    auto push = [&](const AudioFormat& fmt, int16_t v) {
        const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        r.push(fmt, b, 2);
    };
    for (int16_t k = 1; k <= 1000; ++k) push(fast, k);
    for (int16_t k = 1; k <= 1000; ++k) push(slow, static_cast<int16_t>(-k));
    std::vector<StereoFrame> out(8192);
    r.pull(out.data(), static_cast<int>(out.size()));
    const size_t start = first_sound(out);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(out[start + static_cast<size_t>(k)].left, k + 1) << k;
    // At half the rate every input frame stands at every other output frame.
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(out[start + 1000 + 2 * static_cast<size_t>(k)].left, -(k + 1)) << k;
    EXPECT_EQ(first_sound({out.begin() + static_cast<long>(start) + 2999, out.end()}), out.size() - start - 2999);
}

// A format whose rate is 0, or whose rate has a denominator of 0, is no rate
// the converter takes: its frames play one to one, each once and in order,
// and the fill is measured at that rate instead of being divided by 0.
TEST(Resampler, AFormatWithoutARatePlaysOneToOne) {
    for (const AudioFormat fmt : {AudioFormat{0, 1, 1, 16}, AudioFormat{48000, 0, 1, 16}, AudioFormat{0, 0, 1, 16}}) {
        Resampler r(48000, {}, kStill);
        for (int k = 1; k <= 3000; ++k) {
            const uint8_t b[2] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
            r.push(fmt, b, 2);
        }
        std::vector<StereoFrame> out;
        std::vector<StereoFrame> block(256);
        for (int pulls = 0; pulls < 40; ++pulls) {
            r.pull(block.data(), static_cast<int>(block.size()));
            out.insert(out.end(), block.begin(), block.end());
            ASSERT_TRUE(std::isfinite(r.stats().correction)) << fmt.rate_num << "/" << fmt.rate_den;
        }
        const size_t start = first_sound(out);
        ASSERT_LT(start + 3000, out.size()) << fmt.rate_num << "/" << fmt.rate_den << ": never played";
        for (int k = 0; k < 3000; ++k) ASSERT_EQ(out[start + static_cast<size_t>(k)].left, k + 1) << k;
        EXPECT_EQ(first_sound({out.begin() + static_cast<long>(start) + 3000, out.end()}), out.size() - start - 3000);
    }
}

TEST(Resampler, AFullRingDropsAndCountsWhatItCannotHold) {
    ResamplerTuning tuning;
    tuning.capacity = 1000;  // rounded up to 1024
    Resampler r(48000, tuning, kStill);
    const AudioFormat fmt{48000, 1, 1, 8};
    const uint8_t b = 0x90;
    for (int k = 0; k < 1500; ++k) r.push(fmt, &b, 1);
    const auto s = r.stats();
    EXPECT_EQ(s.pushed, 1500u);
    EXPECT_EQ(s.dropped, 1500u - 1024u);
    EXPECT_EQ(s.fill, 1024u);
}

}  // namespace
