#include "sim/codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "sim/codec_regs.h"

namespace sim {

namespace {

using namespace codec_regs;

// The power-on value and the bits a write can change, register by register.
// Reserved bits read 0; read-only registers have no writable bits.
struct RegisterInfo {
    uint8_t power_on;
    uint8_t writable;
};
constexpr std::array<RegisterInfo, Codec::kRegisterCount> kRegisterTable = {{
    {0x00, 0xEF},  // 0 left input control
    {0x00, 0xEF},  // 1 right input control
    {0x88, 0x9F},  // 2 left auxiliary #1 input control: muted, 0 dB
    {0x88, 0x9F},  // 3 right auxiliary #1 input control
    {0x88, 0x9F},  // 4 left auxiliary #2 input control
    {0x88, 0x9F},  // 5 right auxiliary #2 input control
    {0x80, 0xBF},  // 6 left DAC control: muted, 0 dB
    {0x80, 0xBF},  // 7 right DAC control
    {0x00, 0x7F},  // 8 clock and data format
    {0x08, 0xCF},  // 9 interface configuration: ACAL
    {0x00, 0xC2},  // 10 pin control
    {0x00, 0x00},  // 11 error status and initialization (computed)
    {0x8A, 0x40},  // 12 mode and ID: ID 1010; MODE2 reads back and switches nothing
    {0x00, 0xFD},  // 13 digital mix
    {0x00, 0xFF},  // 14 upper base count
    {0x00, 0xFF},  // 15 lower base count
    {0x00, 0xCF},  // 16 alternate feature enable I
    {0x00, 0xFF},  // 17 alternate feature enable II
    {0x88, 0x9F},  // 18 left line input control
    {0x88, 0x9F},  // 19 right line input control
    {0x00, 0xFF},  // 20 timer lower base
    {0x00, 0xFF},  // 21 timer upper base
    {0x00, 0x00},  // 22 reserved
    {0x00, 0x00},  // 23 reserved
    {0x00, 0x00},  // 24 alternate feature status (computed; 0 clears PI, CI)
    {0xA0, 0x00},  // 25 version and ID
    {0xC0, 0xCF},  // 26 mono input and output control
    {0x00, 0x00},  // 27 reserved
    {0x00, 0x70},  // 28 capture data format
    {0x00, 0x00},  // 29 reserved
    {0x00, 0xFF},  // 30 capture upper base count
    {0x00, 0xFF},  // 31 capture lower base count
}};

constexpr uint32_t kXtal1Hz = 24'576'000;
constexpr uint32_t kXtal2Hz = 16'934'400;
constexpr std::array<uint32_t, 8> kDividers = {3072, 1536, 896, 768, 448, 384, 512, 2560};
constexpr int64_t kCalibrationPeriods = 384;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

constexpr uint32_t crystal_of(uint8_t format) { return (format & kClockSource) ? kXtal2Hz : kXtal1Hz; }
constexpr uint32_t divider_of(uint8_t format) { return kDividers[(format & kClockDivider) >> 1]; }

// The sample period of each clock code as a reduced fraction of nanoseconds,
// small enough that k * period never overflows over any run a machine makes,
// and split into whole nanoseconds and the rest, for stepping one frame on
// without a division.
struct Period {
    int64_t num;
    int64_t den;
    int64_t whole;  // num / den
    int64_t rest;   // num % den
};
constexpr std::array<Period, 16> kPeriods = [] {
    std::array<Period, 16> table{};
    for (uint8_t code = 0; code < table.size(); ++code) {
        const int64_t num = int64_t{divider_of(code)} * kNanosPerSecond;
        const int64_t den = crystal_of(code);
        const int64_t g = std::gcd(num, den);
        table[code] = Period{num / g, den / g, (num / g) / (den / g), (num / g) % (den / g)};
    }
    return table;
}();

// floor(k * divider * 1e9 / crystal), in integers.
Nanos sample_periods(uint8_t format, int64_t k) {
    const Period p = kPeriods[format & kClockBits];
    return (k / p.den) * p.num + (k % p.den) * p.num / p.den;
}

// Longer stretches than this are cut; the next one goes on where it ended.
constexpr int64_t kMaxDue = int64_t{1} << 30;

// G.711 expansion and compression, 16-bit linear.
int32_t mu_law_decode(uint8_t code) {
    const int u = ~code & 0xFF;
    const int magnitude = ((((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4)) - 0x84;
    return (u & 0x80) ? -magnitude : magnitude;
}

int32_t a_law_decode(uint8_t code) {
    const int a = code ^ 0x55;
    const int segment = (a & 0x70) >> 4;
    int magnitude = ((a & 0x0F) << 4) + (segment == 0 ? 8 : 0x108);
    if (segment > 1) magnitude <<= segment - 1;
    return (a & 0x80) ? magnitude : -magnitude;
}

int highest_bit(int v) {
    int bit = 0;
    while (v >>= 1) ++bit;
    return bit;
}

uint8_t mu_law_encode(int32_t pcm) {
    const int sign = pcm < 0 ? 0x80 : 0;
    const int magnitude = std::min(pcm < 0 ? -pcm : pcm, 32635) + 0x84;
    const int segment = highest_bit(magnitude) - 7;
    const int mantissa = (magnitude >> (segment + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | segment << 4 | mantissa));
}

uint8_t a_law_encode(int32_t pcm) {
    const int sign = pcm >= 0 ? 0x80 : 0;
    const int magnitude = std::min(pcm >= 0 ? pcm : -pcm - 1, 32767);
    const int segment = magnitude < 256 ? 0 : highest_bit(magnitude) - 7;
    const int mantissa = (magnitude >> (segment == 0 ? 4 : segment + 3)) & 0x0F;
    return static_cast<uint8_t>((sign | segment << 4 | mantissa) ^ 0x55);
}

}  // namespace

// The data format of one direction, decoded from bits 6-4 of register 8 or 28.
struct Codec::Format {
    enum class Coding { linear8, linear16, mu_law, a_law };
    explicit Format(uint8_t bits)
        : bits(bits & kFormatBits),
          channels((bits & kStereo) ? 2 : 1),
          coding((bits & kCompanded) ? ((bits & kSixteen) ? Coding::a_law : Coding::mu_law)
                                     : ((bits & kSixteen) ? Coding::linear16 : Coding::linear8)) {}
    int sample_bytes() const { return coding == Coding::linear16 ? 2 : 1; }
    int bytes() const { return channels * sample_bytes(); }
    int sink_bits() const { return coding == Coding::linear8 ? 8 : 16; }

    // One sample of the bus frame as a signed linear value (8 or 16 bits).
    int32_t decode(const uint8_t* p) const {
        switch (coding) {
            case Coding::linear8: return int32_t{p[0]} - 0x80;
            case Coding::linear16: return static_cast<int16_t>(p[0] | p[1] << 8);
            case Coding::mu_law: return mu_law_decode(p[0]);
            case Coding::a_law: return a_law_decode(p[0]);
        }
        return 0;
    }

    // One sample of the ADC's output (unsigned 8 or signed 16-bit) onto the bus.
    void encode(const uint8_t* in, uint8_t* out) const {
        const int32_t linear16 = static_cast<int16_t>(in[0] | in[1] << 8);
        switch (coding) {
            case Coding::linear8: out[0] = in[0]; break;
            case Coding::linear16:
                out[0] = in[0];
                out[1] = in[1];
                break;
            case Coding::mu_law: out[0] = mu_law_encode(linear16); break;
            case Coding::a_law: out[0] = a_law_encode(linear16); break;
        }
    }

    uint8_t bits;
    int channels;
    Coding coding;
};

Codec::Codec(const CodecConfig& config, Clock& clock, CodecBus& bus, audio::AudioSink& sink, audio::InputSource& input)
    : config_(config), clock_(clock), bus_(bus), sink_(sink), input_(input) {
    for (size_t a = 0; a < gain_q16_.size(); ++a)
        gain_q16_[a] =
            static_cast<int32_t>(std::lround(65536.0 * std::pow(10.0, -1.5 * static_cast<double>(a) / 20.0)));
    reset();
}

void Codec::reset() {
    const Nanos now = clock_.now();
    const bool had_irq = s_.irq, had_drq = s_.drq;
    s_ = State{};
    for (size_t r = 0; r < kRegisterTable.size(); ++r) s_.regs[r] = kRegisterTable[r].power_on;
    if (!config_.extended) s_.regs[kMiscInfo] = kIdAd1848;
    s_.index = kIndexMce;
    s_.now = now;
    s_.initializing = config_.init_time > 0;
    s_.init_end = s_.initializing ? now + config_.init_time : kNever;
    update_formats();
    plan();
    clock_.plan();
    if (had_irq) bus_.set_irq(false);
    if (had_drq) bus_.set_drq(false);
    tell_sink_format();
}

// ---- ports -------------------------------------------------------------------

uint8_t Codec::read(uint16_t offset) {
    run_until(clock_.now());
    if (s_.initializing) {
        // Polling the index for INIT to clear is the one access that belongs here.
        if ((offset & 3) != kIndexPort) bus_.misuse(CodecMisuse::access_during_init);
        return kIndexInit;
    }
    switch (offset & 3) {
        case kIndexPort: return index_value();
        case kDataPort: return register_value(s_.index & kIndexAddress);
        case kStatusPort: return status_value();
        default: return 0;  // PIO data: not modelled
    }
}

void Codec::write(uint16_t offset, uint8_t value) {
    run_until(clock_.now());
    if (s_.initializing) {
        bus_.misuse(CodecMisuse::access_during_init);
        return;
    }
    switch (offset & 3) {
        case kIndexPort: write_index(value); break;
        case kDataPort: write_register(s_.index & kIndexAddress, value); break;
        case kStatusPort: acknowledge(); break;
        default: break;
    }
    plan();
    clock_.plan();
}

uint8_t Codec::index_value() const { return static_cast<uint8_t>((s_.initializing ? kIndexInit : 0) | s_.index); }

uint8_t Codec::status_value() const {
    uint8_t v = kStatusResting;
    if (s_.playback_int || s_.capture_int) v |= kStatusInt;
    if (s_.underrun || s_.overrun) v |= kStatusSampleError;
    return v;
}

uint8_t Codec::register_value(int reg) const {
    if (!config_.extended && reg >= kBaseRegisterCount) return 0;
    switch (reg) {
        case kErrorStatusInit:
            return static_cast<uint8_t>((s_.overrun ? kCaptureOverrun : 0) | (s_.underrun ? kPlaybackUnderrun : 0) |
                                        (s_.calibrating ? kCalibrating : 0) | (s_.drq ? kDrqStatus : 0));
        case kAltFeatureStatus:
            return static_cast<uint8_t>((s_.capture_int ? kCaptureInt : 0) | (s_.playback_int ? kPlaybackInt : 0) |
                                        (s_.overrun ? kCaptureOverrunFlag : 0) |
                                        (s_.underrun ? kPlaybackUnderrunFlag : 0));
        default: return s_.regs[static_cast<size_t>(reg)];
    }
}

void Codec::write_index(uint8_t value) {
    const bool was_mce = s_.index & kIndexMce;
    if (s_.calibrating && was_mce != static_cast<bool>(value & kIndexMce))
        bus_.misuse(CodecMisuse::mce_during_calibration);
    const uint8_t address = config_.extended ? kIndexAddress : kIndexAddressBase;
    s_.index = value & (kIndexMce | kIndexTrd | address);
    if (was_mce && !(s_.index & kIndexMce) && (s_.regs[kInterfaceConfig] & kAutocalibrate)) {
        s_.calibrating = true;
        s_.calibration_end = s_.now + sample_periods(s_.regs[kClockDataFormat], kCalibrationPeriods);
        update_clock();
    }
    update_lines();  // TRD may have changed
}

void Codec::write_register(int reg, uint8_t value) {
    const bool mce = s_.index & kIndexMce;
    uint8_t& r = s_.regs[static_cast<size_t>(reg)];
    const uint8_t writable = writable_bits(reg);
    switch (reg) {
        case kClockDataFormat: {
            if (!mce) {
                if ((value & writable) != r) bus_.misuse(CodecMisuse::protected_write);
                return;
            }
            const uint8_t old = r;
            r = value & writable;
            update_formats();
            if (((old ^ r) & kClockBits) && s_.running) restart_clock();
            if (r != old) tell_sink_format();
            return;
        }
        case kCaptureDataFormat:
            if (mce) r = value & writable;
            else if ((value & writable) != r) bus_.misuse(CodecMisuse::protected_write);
            update_formats();
            return;
        case kInterfaceConfig: write_interface_config(value); return;
        case kAltFeatureStatus: write_feature_status(value); return;
        default: r = static_cast<uint8_t>((r & ~writable) | (value & writable)); break;
    }
    const bool capture_counter = config_.extended && (reg == kCaptureUpperBase || reg == kCaptureLowerBase);
    if (reg == kUpperBaseCount || reg == kLowerBaseCount)
        s_.playback_count = static_cast<uint16_t>(s_.regs[kUpperBaseCount] << 8 | s_.regs[kLowerBaseCount]);
    else if (capture_counter)
        s_.capture_count = static_cast<uint16_t>(s_.regs[kCaptureUpperBase] << 8 | s_.regs[kCaptureLowerBase]);
    else if (reg == kPinControl) update_lines();
}

// The AD1848 has no MODE2: its register 12 is the ID and reserved bits.
uint8_t Codec::writable_bits(int reg) const {
    if (!config_.extended && reg == kMiscInfo) return 0;
    return kRegisterTable[static_cast<size_t>(reg)].writable;
}

// A write whose protected bits are all clear only sets the enables, as a
// driver does outside mode change; one that names protected bits without MCE
// and differs there expects a change that the chip refuses.
void Codec::write_interface_config(uint8_t value) {
    uint8_t& r = s_.regs[kInterfaceConfig];
    const uint8_t writable = kRegisterTable[kInterfaceConfig].writable;
    const bool mce = s_.index & kIndexMce;
    if (!mce && (value & kConfigProtected) && ((value ^ r) & kConfigProtected))
        bus_.misuse(CodecMisuse::protected_write);
    if (mce && (value & (kPlaybackEnable | kCaptureEnable))) bus_.misuse(CodecMisuse::enable_in_mce);
    const uint8_t allowed = (s_.index & kIndexMce) ? writable : static_cast<uint8_t>(writable & ~kConfigProtected);
    r = static_cast<uint8_t>((r & ~allowed) | (value & allowed));
    update_clock();
}

// Writing 0 to PI or CI clears that interrupt; a 1 leaves it as it is.
void Codec::write_feature_status(uint8_t value) {
    if (!(value & kPlaybackInt)) s_.playback_int = false;
    if (!(value & kCaptureInt)) s_.capture_int = false;
    update_lines();
}

void Codec::acknowledge() {
    s_.playback_int = false;
    s_.capture_int = false;
    s_.underrun = false;
    s_.overrun = false;
    update_lines();
}

// ---- the sample clock ----------------------------------------------------------

bool Codec::transfers_on() const {
    return !s_.initializing && !s_.calibrating && (s_.regs[kInterfaceConfig] & (kPlaybackEnable | kCaptureEnable));
}

// Starts or stops the clock after a change of the enables, INIT or ACI; a
// direction that is off forgets the frame it had in flight.
void Codec::update_clock() {
    const bool on = transfers_on();
    if (on && !s_.running) restart_clock();
    if (!on) s_.running = false;
    const uint8_t config = s_.regs[kInterfaceConfig];
    if (!on || !(config & kPlaybackEnable)) s_.playback = Transfer{};
    if (!on || !(config & kCaptureEnable)) s_.capture = Transfer{};
    update_lines();
}

void Codec::restart_clock() {
    s_.running = true;
    s_.run_start = s_.now;
    seek_frame(1);
}

// Frame k's time and remainder, from scratch.
void Codec::seek_frame(int64_t k) {
    const Period p = kPeriods[s_.regs[kClockDataFormat] & kClockBits];
    const int64_t part = (k % p.den) * p.num;
    s_.next_frame = k;
    s_.next_frame_time = s_.run_start + (k / p.den) * p.num + part / p.den;
    s_.next_frame_rest = part % p.den;
}

// The next frame's time from this one's: one addition and one carry.
void Codec::step_frame() {
    const Period p = kPeriods[s_.regs[kClockDataFormat] & kClockBits];
    ++s_.next_frame;
    s_.next_frame_time += p.whole;
    s_.next_frame_rest += p.rest;
    if (s_.next_frame_rest >= p.den) {
        s_.next_frame_rest -= p.den;
        ++s_.next_frame_time;
    }
}

// The sink knows the format before any frame, so that a play stopped before
// its first frame still leaves it knowing what the DAC was set to play.
void Codec::tell_sink_format() { sink_.set_format(play_sink_); }

Nanos Codec::frame_time(int64_t k) const { return s_.run_start + sample_periods(s_.regs[kClockDataFormat], k); }

// How many frames from the next one on fall at or before t (at least one
// when the next one does): frame next + j is due while
// floor((rest + j * num) / den) <= t - next_frame_time.
int64_t Codec::frames_due(Nanos t) const {
    if (s_.next_frame_time > t) return 0;
    const Period p = kPeriods[s_.regs[kClockDataFormat] & kClockBits];
    const int64_t ahead = std::min<int64_t>(t - s_.next_frame_time, kMaxDue);
    return std::min(kMaxDue, ((ahead + 1) * p.den - 1 - s_.next_frame_rest) / p.num + 1);
}

void Codec::update_formats() {
    const uint8_t clock = s_.regs[kClockDataFormat];
    const uint32_t crystal = crystal_of(clock), divider = divider_of(clock);
    const uint32_t g = std::gcd(crystal, divider);
    const Format playback(clock), capture(capture_format_bits());
    play_sink_ = audio::AudioFormat{crystal / g, divider / g, playback.channels, playback.sink_bits()};
    capture_sink_ = audio::AudioFormat{crystal / g, divider / g, capture.channels, capture.sink_bits()};
}

void Codec::plan() {
    Nanos next = kNever;
    if (s_.initializing) next = std::min(next, s_.init_end);
    if (s_.calibrating) next = std::min(next, s_.calibration_end);
    if (s_.running) next = std::min(next, s_.next_frame_time);
    next_event_ = next;
}

Nanos Codec::next_line_event() const {
    Nanos next = kNever;
    if (s_.initializing) next = std::min(next, s_.init_end);
    if (s_.calibrating) next = std::min(next, s_.calibration_end);
    if (s_.running) next = std::min(next, frame_time(s_.next_frame + frames_to_underflow() - 1));
    return next;
}

void Codec::run_events(Nanos t) {
    while (next_event_ <= t) {
        s_.now = std::max(s_.now, next_event_);
        if (s_.initializing && s_.init_end <= s_.now) {
            s_.initializing = false;
            update_clock();
        } else if (s_.calibrating && s_.calibration_end <= s_.now) {
            s_.calibrating = false;
            update_clock();
        } else if (config_.frame_by_frame) {
            frame_tick();
        } else {
            run_stretch(t);
        }
        plan();
    }
}

void Codec::frame_tick() {
    const uint8_t config = s_.regs[kInterfaceConfig];
    const bool playback = config & kPlaybackEnable, capture = config & kCaptureEnable;
    if (playback) playback_frame();
    if (capture) capture_frame();
    if (!config_.extended) {
        count_down(s_.playback_count, kUpperBaseCount, kLowerBaseCount, s_.playback_int);
    } else {
        if (playback) count_down(s_.playback_count, kUpperBaseCount, kLowerBaseCount, s_.playback_int);
        if (capture) count_down(s_.capture_count, kCaptureUpperBase, kCaptureLowerBase, s_.capture_int);
    }
    step_frame();
    update_lines();
}

// ---- stretches ---------------------------------------------------------------------

// As many due frames as can go as one block, up to the next underflow; one
// frame by the reference path when none can.
void Codec::run_stretch(Nanos t) {
    const uint8_t config = s_.regs[kInterfaceConfig];
    const bool playback = config & kPlaybackEnable, capture = config & kCaptureEnable;
    const int64_t most = std::min(frames_due(t), frames_to_underflow());
    int64_t done = 0;
    if (playback != capture) done = playback ? play_stretch(most) : capture_stretch(most);
    if (done == 0) {
        frame_tick();
        return;
    }
    if (!config_.extended || playback)
        count_down_by(done, s_.playback_count, kUpperBaseCount, kLowerBaseCount, s_.playback_int);
    else count_down_by(done, s_.capture_count, kCaptureUpperBase, kCaptureLowerBase, s_.capture_int);
    seek_frame(s_.next_frame + done);
    update_lines();
}

// Frames from the next one up to and including the one at which a running
// counter underflows.
int64_t Codec::frames_to_underflow() const {
    if (!config_.extended) return int64_t{s_.playback_count} + 1;
    const uint8_t config = s_.regs[kInterfaceConfig];
    int64_t frames = INT64_MAX;
    if (config & kPlaybackEnable) frames = std::min<int64_t>(frames, int64_t{s_.playback_count} + 1);
    if (config & kCaptureEnable) frames = std::min<int64_t>(frames, int64_t{s_.capture_count} + 1);
    return frames;
}

// Playback frames as one block: what the DMA controller moves in one run,
// or, when it grants no cycle or may not be asked, underrun frames. 0 when
// a frame is in flight or the run cannot hold one whole frame.
int64_t Codec::play_stretch(int64_t most) {
    const Format f(s_.regs[kClockDataFormat]);
    const int size = f.bytes();
    Transfer& p = s_.playback;
    if (p.size != size || p.done != 0) return 0;
    const int64_t frames = std::min<int64_t>(most, kStretchBytes / size);
    if (!dma_allowed(s_.regs[kInterfaceConfig] & kPlaybackPio)) {
        p.requesting = false;
        play_repeated(f, frames);
        return frames;
    }
    p.requesting = true;
    update_lines();
    const int limit = bus_.dma_run_limit(CodecBus::Direction::to_codec, static_cast<int>(frames) * size, size);
    if (limit == CodecBus::kNoCycle) {
        play_repeated(f, frames);
        return frames;
    }
    if (limit == 0) return 0;
    const uint8_t* bytes = bus_.dack_read_run(bus_bytes_.data(), limit);
    const int64_t moved = limit / size;
    p.requesting = false;
    update_lines();
    std::copy_n(bytes + limit - size, size, s_.last_frame.begin());
    s_.last_frame_format = f.bits;
    s_.have_last_frame = true;
    s_.counters.frames += static_cast<uint64_t>(moved);
    emit(bytes, moved, f);
    return moved;
}

// Capture frames as one block, when nothing waits for its cycles and the DMA
// controller stores every frame in one run; overruns go frame by frame.
int64_t Codec::capture_stretch(int64_t most) {
    const Format f(capture_format_bits());
    const int size = f.bytes();
    const audio::AudioFormat& af = capture_sink_;
    const int in_size = audio::frame_bytes(af);
    Transfer& c = s_.capture;
    if (c.done != c.size || !dma_allowed(s_.regs[kInterfaceConfig] & kCapturePio)) return 0;
    const int64_t frames = std::min<int64_t>(most, kStretchBytes / std::max(size, in_size));
    c.requesting = true;
    update_lines();
    const int limit = bus_.dma_run_limit(CodecBus::Direction::to_memory, static_cast<int>(frames) * size, size);
    if (limit <= 0) return 0;
    const int64_t moved = limit / size;
    uint8_t* adc = out_bytes_.data();
    input_.capture(af, adc, static_cast<int>(moved) * in_size);
    const int in_step = af.bits / 8;
    for (int64_t i = 0; i < moved; ++i)
        for (int ch = 0; ch < f.channels; ++ch)
            f.encode(adc + i * in_size + ch * in_step,
                     &bus_bytes_[static_cast<size_t>(i * size + ch * f.sample_bytes())]);
    bus_.dack_write_run(bus_bytes_.data(), limit);
    std::copy_n(bus_bytes_.data() + limit - size, size, c.bytes.begin());
    c.size = size;
    c.done = size;
    c.requesting = false;
    update_lines();
    s_.counters.captured += static_cast<uint64_t>(moved);
    return moved;
}

// Underrun frames: the DAC plays the same frame each time.
void Codec::play_repeated(const Format& f, int64_t frames) {
    s_.underrun = true;
    s_.counters.underruns += static_cast<uint64_t>(frames);
    const int out_size = audio::frame_bytes(play_sink_);
    uint8_t one[4];
    convert(underrun_bytes(f), f, one);
    const int64_t per_block = static_cast<int64_t>(out_bytes_.size()) / out_size;
    for (int64_t left = frames; left > 0;) {
        const int64_t n = std::min(left, per_block);
        for (int64_t i = 0; i < n; ++i) std::copy_n(one, out_size, out_bytes_.data() + i * out_size);
        sink_.play(play_sink_, out_bytes_.data(), static_cast<int>(n * out_size));
        left -= n;
    }
}

// Frames from the bus to the sink; at 0 dB and unmuted linear samples pass
// as they are.
void Codec::emit(const uint8_t* bus_bytes, int64_t frames, const Format& f) {
    if (unity_output(f)) {
        sink_.play(play_sink_, bus_bytes, static_cast<int>(frames * f.bytes()));
        return;
    }
    const int out_size = audio::frame_bytes(play_sink_);
    for (int64_t i = 0; i < frames; ++i) convert(bus_bytes + i * f.bytes(), f, out_bytes_.data() + i * out_size);
    sink_.play(play_sink_, out_bytes_.data(), static_cast<int>(frames * out_size));
}

// ---- playback, capture, counters -------------------------------------------------

// TRD stops the requests while an interrupt is pending; PIO mode never makes them.
bool Codec::dma_allowed(bool pio_bit) const {
    const bool held = (s_.index & kIndexTrd) && (s_.playback_int || s_.capture_int);
    return !pio_bit && !held;
}

void Codec::playback_frame() {
    const Format f(s_.regs[kClockDataFormat]);
    Transfer& p = s_.playback;
    if (p.size != f.bytes()) p = Transfer{.size = f.bytes()};
    if (dma_allowed(s_.regs[kInterfaceConfig] & kPlaybackPio)) {
        p.requesting = true;
        update_lines();
        while (p.done < p.size && bus_.dack_read(p.bytes[static_cast<size_t>(p.done)])) ++p.done;
    } else {
        p.requesting = false;
    }
    if (p.done < p.size) {
        s_.underrun = true;
        ++s_.counters.underruns;
        play_underrun(f);
        return;
    }
    p.done = 0;
    p.requesting = false;
    update_lines();
    s_.last_frame = p.bytes;
    s_.last_frame_format = f.bits;
    s_.have_last_frame = true;
    ++s_.counters.frames;
    play(p.bytes.data(), f);
}

void Codec::capture_frame() {
    const Format f(capture_format_bits());
    // The converter takes its sample whether or not there is room for it.
    const audio::AudioFormat& af = capture_sink_;
    std::array<uint8_t, 8> adc{};
    input_.capture(af, adc.data(), audio::frame_bytes(af));

    Transfer& c = s_.capture;
    const bool allowed = dma_allowed(s_.regs[kInterfaceConfig] & kCapturePio);
    if (c.done < c.size && !(allowed && push_capture())) {
        // The frame before still waits for its DMA cycles: this one is lost.
        c.requesting = allowed;
        s_.overrun = true;
        ++s_.counters.overruns;
        return;
    }
    const int in_step = af.bits / 8;
    for (int ch = 0; ch < f.channels; ++ch)
        f.encode(&adc[static_cast<size_t>(ch * in_step)], &c.bytes[static_cast<size_t>(ch * f.sample_bytes())]);
    c.size = f.bytes();
    c.done = 0;
    c.requesting = false;
    if (allowed) push_capture();
}

// Moves what it can of the capture frame in flight; true when all of it is stored.
bool Codec::push_capture() {
    Transfer& c = s_.capture;
    c.requesting = true;
    update_lines();
    while (c.done < c.size && bus_.dack_write(c.bytes[static_cast<size_t>(c.done)])) ++c.done;
    if (c.done < c.size) return false;
    c.requesting = false;
    ++s_.counters.captured;
    update_lines();
    return true;
}

// One frame as the sink takes it, after the DAC controls; null is midscale.
// While MCE is set the DAC is muted, whatever the frame holds.
void Codec::convert(const uint8_t* bus_bytes, const Format& f, uint8_t* out) const {
    const audio::AudioFormat& af = play_sink_;
    const bool mode_change = s_.index & kIndexMce;
    for (int ch = 0; ch < f.channels; ++ch) {
        const uint8_t control = s_.regs[ch == 0 ? kLeftDacControl : kRightDacControl];
        int64_t sample = bus_bytes ? f.decode(bus_bytes + ch * f.sample_bytes()) : 0;
        if ((control & kDacMute) || mode_change) sample = 0;
        else sample = (sample * gain_q16_[control & kDacAttenuation] + 0x8000) >> 16;
        if (af.bits == 8) {
            out[ch] = static_cast<uint8_t>(sample + 0x80);
        } else {
            out[ch * 2] = static_cast<uint8_t>(sample & 0xFF);
            out[ch * 2 + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
        }
    }
}

// True when convert() gives back the bus bytes unchanged.
bool Codec::unity_output(const Format& f) const {
    if (f.coding != Format::Coding::linear8 && f.coding != Format::Coding::linear16) return false;
    if (s_.index & kIndexMce) return false;
    for (int ch = 0; ch < f.channels; ++ch)
        if (s_.regs[ch == 0 ? kLeftDacControl : kRightDacControl] & (kDacMute | kDacAttenuation)) return false;
    return true;
}

void Codec::play(const uint8_t* bus_bytes, const Format& f) {
    std::array<uint8_t, 4> out{};
    convert(bus_bytes, f, out.data());
    sink_.play(play_sink_, out.data(), audio::frame_bytes(play_sink_));
}

void Codec::play_underrun(const Format& f) { play(underrun_bytes(f), f); }

// What the DAC repeats when a frame finds no data.
const uint8_t* Codec::underrun_bytes(const Format& f) const {
    const bool zero = config_.extended && (s_.regs[kAltFeatureEnable1] & kDacZero);
    const bool repeat = !zero && s_.have_last_frame && s_.last_frame_format == f.bits;
    return repeat ? s_.last_frame.data() : nullptr;
}

// One sample period of a counter: at underflow it raises its interrupt and
// starts again from the base count, so the period is count + 1 frames.
void Codec::count_down(uint16_t& current, int upper_reg, int lower_reg, bool& source) {
    if (current != 0) {
        --current;
        return;
    }
    current =
        static_cast<uint16_t>(s_.regs[static_cast<size_t>(upper_reg)] << 8 | s_.regs[static_cast<size_t>(lower_reg)]);
    source = true;
    ++s_.counters.interrupts;
}

// frames periods at once; never more than to the next underflow.
void Codec::count_down_by(int64_t frames, uint16_t& current, int upper_reg, int lower_reg, bool& source) {
    if (frames <= current) {
        current = static_cast<uint16_t>(current - frames);
        return;
    }
    current = 0;
    count_down(current, upper_reg, lower_reg, source);
}

// IEN gates the pin, not the INT bit.
void Codec::update_lines() {
    const bool irq = (s_.playback_int || s_.capture_int) && (s_.regs[kPinControl] & kInterruptEnable);
    const bool drq = s_.playback.requesting || s_.capture.requesting;
    if (irq != s_.irq) {
        s_.irq = irq;
        bus_.set_irq(irq);
    }
    if (drq != s_.drq) {
        s_.drq = drq;
        bus_.set_drq(drq);
    }
}

uint8_t Codec::capture_format_bits() const {
    return config_.extended ? s_.regs[kCaptureDataFormat] : s_.regs[kClockDataFormat];
}

// ---- report ----------------------------------------------------------------------

void Codec::snapshot(Snapshot& out) const {
    out.emplace_back("codec.index", index_value());
    out.emplace_back("codec.status", status_value());
    char name[16];
    for (int r = 0; r < kRegisterCount; ++r) {
        std::snprintf(name, sizeof name, "codec.r%02d", r);
        out.emplace_back(name, register_value(r));
    }
    const auto count = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
    out.emplace_back("codec.frames", count(s_.counters.frames));
    out.emplace_back("codec.captured", count(s_.counters.captured));
    out.emplace_back("codec.interrupts", count(s_.counters.interrupts));
    out.emplace_back("codec.underruns", count(s_.counters.underruns));
    out.emplace_back("codec.overruns", count(s_.counters.overruns));
}

}  // namespace sim
