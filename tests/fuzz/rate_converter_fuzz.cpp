// The rate converter and the ring in front of it, driven through their own
// API by fuzzed rates, corrections and push/pull sequences. At a whole-step
// ratio without correction the output is every k-th input frame, bit for
// bit; after a correction is taken back, pass-through comes back and is bit
// for bit again; a correction stays finite and within its range.
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "audio/resampler.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using audio::StereoFrame;

// Frame i of a counting pattern; its index comes back from the frame.
StereoFrame CountFrame(uint64_t i) {
    const auto left = static_cast<uint16_t>(i + 1);
    return {static_cast<int16_t>(left), static_cast<int16_t>(static_cast<uint16_t>(~left))};
}

bool IsCountFrame(const StereoFrame& f) {
    return static_cast<uint16_t>(f.right) == static_cast<uint16_t>(~static_cast<uint16_t>(f.left));
}

uint16_t CountIndex(const StereoFrame& f) { return static_cast<uint16_t>(static_cast<uint16_t>(f.left) - 1); }

class CountSource final : public audio::FrameSource {
public:
    uint64_t available = 0;
    uint64_t given = 0;
    bool next(StereoFrame& frame) override {
        if (given >= available) return false;
        frame = CountFrame(given++);
        return true;
    }
};

// The nominal step in whole input frames, or 0 when it is not whole; rates
// the converter refuses play one to one. nullopt where the converter rounds
// the step (denominators beyond 2^40, which no codec gives).
std::optional<uint64_t> WholeStep(uint32_t inNum, uint32_t inDen, uint32_t outRate) {
    uint64_t num = inNum;
    uint64_t den = uint64_t{inDen} * outRate;
    if (num == 0 || den == 0 || num / den >= 256) return 1;
    const uint64_t g = std::gcd(num, den);
    if (std::bit_width(den / g) > 40) return std::nullopt;
    return num % den == 0 ? num / den : 0;
}

void FuzzConverter(fuzz::ByteReader& in) {
    // Half the runs build a whole ratio, so that the bit-exact rule is met often.
    const bool whole = in.byte() & 1;
    uint32_t outRate = in.u32();
    uint32_t inDen = in.u32();
    uint32_t inNum = in.u32();
    if (whole) {
        outRate = 1 + in.u16();
        inDen = 1 + in.byte() % 4;
        inNum = static_cast<uint32_t>((1 + in.byte() % 12) * uint64_t{inDen} * outRate);
    }
    audio::RateConverter converter;
    converter.set_rates(inNum, inDen, outRate);
    const std::optional<uint64_t> step = WholeStep(inNum, inDen, outRate);
    const uint64_t k = step.value_or(0);  // where the step is rounded, no frame rule
    if (step) FUZZ_CHECK(converter.whole_step() == (k != 0), "a whole step is a whole number of frames");

    CountSource source;
    bool pristine = true;  // no correction since the rates were set
    uint64_t outputs = 0;
    std::vector<StereoFrame> out(256);
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op % 5) {
            case 0: {
                const int count = 1 + in.byte();
                const bool exactBefore = converter.exact();
                const int made = converter.convert(source, out.data(), count);
                FUZZ_CHECK(made >= 0 && made <= count, "no more frames than asked");
                if (pristine && k != 0) {
                    for (int i = 0; i < made; ++i, ++outputs)
                        FUZZ_CHECK(
                            out[i] == CountFrame(outputs * k),
                            "frame " + std::to_string(outputs) + " is input frame " + std::to_string(outputs * k));
                    // Every frame given is played: output runs up to the last one.
                    if (made < count)
                        FUZZ_CHECK(outputs == (source.given + k - 1) / k, "the output reaches the last frame given");
                } else if (exactBefore && k != 0) {
                    for (int i = 1; i < made; ++i)
                        FUZZ_CHECK(IsCountFrame(out[i]) &&
                                       static_cast<uint16_t>(CountIndex(out[i]) - CountIndex(out[i - 1])) == k,
                                   "pass-through again, bit for bit");
                }
                break;
            }
            case 1:
                converter.set_correction(in.real());
                pristine = pristine && converter.correction() == 0.0;
                break;
            case 2:
                converter.set_correction(static_cast<int8_t>(in.byte()) * 1e-5);
                pristine = pristine && converter.correction() == 0.0;
                break;
            case 3: converter.set_correction(0.0); break;
            case 4: source.available += 1 + in.u16() % 4096; break;
        }
        const double c = converter.correction();
        FUZZ_CHECK(std::isfinite(c) && std::abs(c) <= audio::RateConverter::kMaxCorrection,
                   "a correction within its range: " + std::to_string(c));
    }
}

audio::AudioFormat FuzzedFormat(fuzz::ByteReader& in) {
    audio::AudioFormat f;
    f.rate_num = in.byte() & 1 ? in.u32() : 8000 + 1000 * (in.byte() % 41);
    f.rate_den = in.byte() & 1 ? in.u16() : 1;
    f.channels = in.byte() % 4;
    f.bits = in.byte() & 1 ? 16 : (in.byte() & 1 ? 8 : in.byte());
    return f;
}

// Time moves only with the pulls, by the frames they take, so that a run
// depends on its input alone.
class PullClock final : public audio::HostClock {
public:
    double now() const override { return seconds; }
    double seconds = 0.0;
};

void FuzzRing(fuzz::ByteReader& in) {
    audio::ResamplerTuning tuning;
    tuning.capacity = 16u << (in.byte() % 10);
    const uint32_t outRate = 8000 + in.u16();
    PullClock clock;
    audio::Resampler ring(outRate, tuning, clock);
    audio::AudioFormat format = FuzzedFormat(in);
    uint64_t pushed = 0;
    std::vector<StereoFrame> out(1024);
    uint8_t frame[8] = {};
    while (!in.empty()) {
        const uint8_t op = in.byte();
        if (op % 3 == 0) {
            format = FuzzedFormat(in);
        } else if (op % 3 == 1) {
            const int frames = 1 + in.u16() % 2048;
            for (int i = 0; i < frames; ++i, ++pushed) {
                frame[0] = static_cast<uint8_t>(pushed);
                frame[1] = static_cast<uint8_t>(pushed >> 8);
                ring.push(format, frame, audio::frame_bytes(format));
            }
        } else {
            const int count = 1 + in.u16() % 1024;
            ring.pull(out.data(), count);
            clock.seconds += static_cast<double>(count) / outRate;
        }
        const audio::ResamplerStats s = ring.stats();
        FUZZ_CHECK(s.pushed == pushed && s.dropped <= s.pushed, "every frame offered is counted");
        FUZZ_CHECK(s.fill <= tuning.capacity * 2 && s.fill == ring.pending(), "the ring holds what it can");
        FUZZ_CHECK(std::isfinite(s.correction) && std::abs(s.correction) <= tuning.fill.limit,
                   "the correction within the fill control's limit: " + std::to_string(s.correction));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    if (in.byte() & 1) FuzzRing(in);
    else FuzzConverter(in);
    return 0;
}
