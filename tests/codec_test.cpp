// The codec through its four ports, a scripted DMA bus and explicit clock
// steps. Expected values are the datasheets' figures, written out here.
#include "sim/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using audio::AudioFormat;
using sim::Codec;
using sim::CodecConfig;
using sim::Nanos;

constexpr uint16_t kIndex = 0, kData = 1, kStatus = 2;

// Memory behind the DMA channel, and the lines the codec drives.
class FakeBus final : public sim::CodecBus {
public:
    std::vector<uint8_t> memory = {0x80};
    size_t next = 0;
    long grants = -1;  // DMA cycles still granted; -1 without end
    std::vector<uint8_t> stored;
    int dack_reads = 0;
    bool irq = false;
    bool drq = false;
    int irq_rises = 0;
    bool dack_without_drq = false;

    void set_irq(bool level) override {
        if (level && !irq) ++irq_rises;
        irq = level;
    }
    void set_drq(bool level) override { drq = level; }
    bool dack_read(uint8_t& byte) override {
        if (!grant()) return false;
        byte = memory[next++ % memory.size()];
        ++dack_reads;
        return true;
    }
    bool dack_write(uint8_t byte) override {
        if (!grant()) return false;
        stored.push_back(byte);
        return true;
    }
    // A run is the cycles that are still granted, as the single ones would be.
    int dma_run_limit(Direction, int max_bytes, int unit) override {
        if (!drq) dack_without_drq = true;
        if (grants == 0) return kNoCycle;
        const long room = grants < 0 ? max_bytes : std::min<long>(grants, max_bytes);
        return static_cast<int>(room / unit * unit);
    }
    const uint8_t* dack_read_run(uint8_t* scratch, int count) override {
        for (int i = 0; i < count; ++i) dack_read(scratch[i]);
        return scratch;
    }
    void dack_write_run(const uint8_t* bytes, int count) override {
        for (int i = 0; i < count; ++i) dack_write(bytes[i]);
    }

private:
    bool grant() {
        if (!drq) dack_without_drq = true;
        if (grants == 0) return false;
        if (grants > 0) --grants;
        return true;
    }
};

class RecordingSink final : public audio::AudioSink {
public:
    std::vector<uint8_t> bytes;
    AudioFormat format{};
    std::vector<AudioFormat> formats_set;
    void play(const AudioFormat& fmt, const uint8_t* frame, int n) override {
        bytes.insert(bytes.end(), frame, frame + n);
        format = fmt;
    }
    void set_format(const AudioFormat& fmt) override { formats_set.push_back(fmt); }
};

class ScriptedInput final : public audio::InputSource {
public:
    std::vector<uint8_t> data;
    size_t next = 0;
    void capture(const AudioFormat&, uint8_t* frame, int n) override {
        for (int i = 0; i < n; ++i) frame[i] = next < data.size() ? data[next++] : 0x80;
    }
};

// floor(k * divider * 1e9 / crystal), the frame times of the datasheet's clock.
Nanos periods(int64_t k, int64_t divider, int64_t crystal) {
    return static_cast<Nanos>(static_cast<__int128>(k) * divider * 1'000'000'000 / crystal);
}

class CodecTest : public ::testing::Test {
protected:
    FakeBus bus;
    RecordingSink sink;
    ScriptedInput input;
    std::unique_ptr<sim::Clock> clock;
    std::unique_ptr<Codec> codec;
    Nanos now = 0;

    void SetUp() override { power_on({}); }
    // A fresh codec on a fresh clock, bus, sink and input.
    void power_on(CodecConfig config) {
        codec.reset();
        bus = FakeBus{};
        sink = RecordingSink{};
        input = ScriptedInput{};
        clock = std::make_unique<sim::Clock>();
        codec = std::make_unique<Codec>(config, *clock, bus, sink, input);
        clock->add(*codec);
        now = 0;
    }
    void at(Nanos t) {
        now = t;
        clock->advance_to(now);
    }
    // At the clock's time.
    void out(uint16_t port, uint8_t v) { codec->write(port, v); }
    uint8_t in(uint16_t port) { return codec->read(port); }
    // Select by the index rule: keep bits 7-5, replace the register number.
    void select(int reg) { out(kIndex, static_cast<uint8_t>((in(kIndex)&0xE0) | reg)); }
    void set(int reg, uint8_t v) {
        select(reg);
        out(kData, v);
    }
    uint8_t get(int reg) {
        select(reg);
        return in(kData);
    }
    // Format and count under mode change, no autocalibration, interrupt
    // enabled, then the enable bits of register 9 with mode change off.
    void start(uint8_t format, uint16_t count, uint8_t enables = 0x01) {
        out(kIndex, 0x40);
        set(8, format);
        set(28, format & 0x70);
        set(9, 0x00);
        set(15, count & 0xFF);
        set(14, count >> 8);
        set(31, count & 0xFF);
        set(30, count >> 8);
        set(10, 0x02);
        out(kIndex, 0x00);
        set(9, enables);
    }
    bool int_bit() { return in(kStatus)&0x01; }
};

// ---- registers ------------------------------------------------------------------

TEST_F(CodecTest, PowerOnValues) {
    EXPECT_EQ(in(kIndex), 0x40);   // MCE set, register 0
    EXPECT_EQ(in(kStatus), 0xCC);  // CU/L, CL/R, PU/L, PL/R; no interrupt
    const struct {
        int reg;
        uint8_t value;
    } expected[] = {
        {0, 0x00},  {1, 0x00},  {2, 0x88},  {3, 0x88},  {4, 0x88},  {5, 0x88},  {6, 0x80},  {7, 0x80},
        {8, 0x00},  {9, 0x08},  {10, 0x00}, {11, 0x00}, {12, 0x8A}, {13, 0x00}, {14, 0x00}, {15, 0x00},
        {16, 0x00}, {18, 0x88}, {19, 0x88}, {24, 0x00}, {28, 0x00}, {30, 0x00}, {31, 0x00},
    };
    for (const auto& e : expected) EXPECT_EQ(get(e.reg), e.value) << "register " << e.reg;
}

TEST_F(CodecTest, ModeChangeProtectsFormatAndConfiguration) {
    const struct {
        bool mce;
        int reg;
        uint8_t written;
        uint8_t reads;
    } cases[] = {
        {false, 8, 0x5B, 0x00},                           // clock and data format ignored
        {true, 8, 0x5B, 0x5B},   {false, 9, 0xFC, 0x08},  // only PEN and CEN land: ACAL stays, SDC/PPIO/CPIO stay clear
        {false, 9, 0xF6, 0x0A},                           // CEN lands alone
        {true, 9, 0xCC, 0xCC},                            // CPIO, PPIO, ACAL, SDC
        {false, 28, 0x50, 0x00}, {true, 28, 0x50, 0x50},
    };
    for (const auto& c : cases) {
        power_on({});
        out(kIndex, c.mce ? 0x40 : 0x00);
        set(c.reg, c.written);
        EXPECT_EQ(get(c.reg), c.reads) << "register " << c.reg << (c.mce ? " with" : " without") << " MCE";
    }
}

TEST_F(CodecTest, InitBitWhileTheCodecCannotAnswer) {
    power_on({.init_time = 5000});
    EXPECT_EQ(codec->next_event(), 5000);
    EXPECT_EQ(in(kIndex), 0x80);
    EXPECT_EQ(in(kData), 0x80);
    out(kIndex, 0x00);  // ignored: the selection and MCE stay
    out(kData, 0x3F);   // ignored: register 0 stays 0
    at(4999);
    EXPECT_EQ(in(kIndex), 0x80);
    at(5000);
    EXPECT_EQ(in(kIndex), 0x40);
    EXPECT_EQ(in(kData), 0x00);
    EXPECT_EQ(codec->next_event(), sim::kNever);
}

TEST_F(CodecTest, IndexRegisterBits) {
    out(kIndex, 0x80);  // INIT is read only
    EXPECT_EQ(in(kIndex), 0x00);
    out(kIndex, 0x2A);  // TRD kept, register 10
    EXPECT_EQ(in(kIndex), 0x2A);
    out(kIndex, 0x1C);  // register 28 on the extended codec
    EXPECT_EQ(in(kIndex), 0x1C);
    out(kIndex, 0x0C);
    EXPECT_EQ(in(kData), 0x8A);  // register 12, not 28

    power_on({.extended = false});
    out(kIndex, 0x5C);  // bit 4 does not exist: register 12
    EXPECT_EQ(in(kIndex), 0x4C);
    EXPECT_EQ(in(kData), 0x0A);  // AD1848 ID
}

// Register reach by family. The AD1848K has a four-bit index (18h is
// register 8), no MODE2 and no FMT1: its register 12 is the ID, 0Ah, alone.
// The board's extended codec reaches registers 16-31 through index bit 4
// with or without MODE2, and its formats are the AD1848's: bit 7 of
// registers 8 and 28 reads 0.
TEST_F(CodecTest, IndexWidthModeAndFormatBitsByFamily) {
    const struct {
        const char* name;
        bool extended;
        uint8_t mode_id;  // written to register 12 under MCE
        uint8_t reads_12;
        uint8_t reads_18;  // data at index 18h: register 24 (0) or register 8 (5Bh)
    } cases[] = {
        {"AD1848K, MODE2 written", false, 0xCA, 0x0A, 0x5B},
        {"AD1848K, nothing written", false, 0x8A, 0x0A, 0x5B},
        {"extended, MODE1", true, 0x8A, 0x8A, 0x00},
        {"extended, MODE2", true, 0xCA, 0xCA, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        power_on({.extended = c.extended});
        out(kIndex, 0x40);
        set(12, c.mode_id);
        EXPECT_EQ(get(12), c.reads_12);
        set(8, 0xDB);  // FMT1 with 16-bit stereo A-law, XTAL2 / 1536
        EXPECT_EQ(get(8), 0x5B);
        out(kIndex, 0x58);
        EXPECT_EQ(in(kData), c.reads_18);
        if (c.extended) {
            set(28, 0xF0);
            EXPECT_EQ(get(28), 0x70);
        }
    }
}

// ---- sample counter and interrupt -----------------------------------------------------

// 48 kHz (XTAL1 / 512) keeps the runs short; the counts are the driver's.
TEST_F(CodecTest, InterruptAfterCountPlusOneFramesInEveryFormat) {
    const struct {
        uint8_t format;
        uint16_t count;
        int frame_bytes;
    } cases[] = {{0x0C, 2755, 1}, {0x1C, 1377, 2}, {0x4C, 1377, 2}, {0x5C, 688, 4}};
    for (const auto& c : cases) {
        power_on({});
        start(c.format, c.count);
        const Nanos t0 = now;
        const int64_t frames = c.count + 1;
        at(t0 + periods(frames - 1, 512, 24'576'000));
        EXPECT_FALSE(int_bit()) << "format " << int(c.format);
        at(t0 + periods(frames, 512, 24'576'000));
        EXPECT_TRUE(int_bit());
        EXPECT_TRUE(bus.irq);
        EXPECT_EQ(bus.dack_reads, frames * c.frame_bytes);
        out(kStatus, 0x00);
        at(t0 + periods(2 * frames - 1, 512, 24'576'000));
        EXPECT_FALSE(int_bit());
        at(t0 + periods(2 * frames, 512, 24'576'000));
        EXPECT_TRUE(int_bit());
        EXPECT_EQ(bus.irq_rises, 2);
    }
}

TEST_F(CodecTest, InterruptEnableGatesThePinNotTheBit) {
    start(0x0C, 3);
    set(10, 0x00);
    at(now + periods(4, 512, 24'576'000));
    EXPECT_TRUE(int_bit());
    EXPECT_FALSE(bus.irq);
    set(10, 0x02);  // the pending interrupt reaches the pin at once
    EXPECT_TRUE(bus.irq);
    out(kStatus, 0xFF);  // any value acknowledges
    EXPECT_FALSE(int_bit());
    EXPECT_FALSE(bus.irq);
}

// Register 24: writing 0 to PI or CI clears that source alone; INT follows both.
TEST_F(CodecTest, FeatureStatusClearsOneSourceAtATime) {
    start(0x0C, 0, 0x03);  // playback and capture, an interrupt per frame each
    at(now + periods(1, 512, 24'576'000));
    EXPECT_EQ(get(24) & 0x30, 0x30);
    set(24, 0x20);
    EXPECT_EQ(get(24) & 0x30, 0x20);
    EXPECT_TRUE(int_bit());
    set(24, 0x00);
    EXPECT_FALSE(int_bit());
    EXPECT_FALSE(bus.irq);
}

TEST_F(CodecTest, CounterHoldsWhilePlaybackIsOff) {
    start(0x0C, 9);
    const Nanos t0 = now;
    at(t0 + periods(4, 512, 24'576'000));  // 4 of 10 frames
    set(9, 0x00);
    EXPECT_FALSE(bus.drq);
    at(now + 1'000'000);
    set(9, 0x01);  // the clock starts afresh; 6 frames remain
    const Nanos t1 = now;
    at(t1 + periods(5, 512, 24'576'000));
    EXPECT_FALSE(int_bit());
    at(t1 + periods(6, 512, 24'576'000));
    EXPECT_TRUE(int_bit());
}

TEST_F(CodecTest, AutocalibrationAfterModeChangeEnds) {
    out(kIndex, 0x40);
    set(8, 0x00);  // 8000 Hz: 125 us per sample
    set(9, 0x08);  // ACAL
    set(9, 0x09);  // PEN with MCE still set
    bus.dack_reads = 0;
    out(kIndex, 0x0B);  // MCE 1 -> 0, register 11 selected
    const Nanos t0 = now;
    const Nanos end = t0 + 384 * 125'000;
    at(end - 1);
    EXPECT_EQ(in(kData)&0x20, 0x20);  // ACI
    EXPECT_EQ(bus.dack_reads, 0);
    EXPECT_EQ(codec->counters().frames, 0u);
    at(end);
    EXPECT_EQ(in(kData)&0x20, 0x00);
    at(end + 125'000);  // the first frame one period later
    EXPECT_EQ(bus.dack_reads, 1);

    power_on({});  // without ACAL, no calibration
    out(kIndex, 0x40);
    set(9, 0x00);
    out(kIndex, 0x0B);
    EXPECT_EQ(in(kData)&0x20, 0x00);
}

// ---- timing -------------------------------------------------------------------------

TEST_F(CodecTest, FrameTimesFollowTheCrystalExactly) {
    const struct {
        uint8_t code;
        int64_t divider;
        int64_t crystal;
        AudioFormat sink;
    } cases[] = {
        {0x01, 3072, 16'934'400, {11025, 2, 1, 8}},  // 5512.5 Hz
        {0x04, 896, 24'576'000, {192000, 7, 1, 8}},  // 27428.57 Hz
    };
    for (const auto& c : cases) {
        power_on({});
        start(c.code, 0xFFFF);
        const Nanos t0 = now;
        for (int64_t k = 1; k <= 400'000; ++k) {
            const Nanos expected = t0 + periods(k, c.divider, c.crystal);
            ASSERT_EQ(codec->next_event(), expected) << "frame " << k;
            at(expected);
        }
        const int64_t far = 3'000'000;  // minutes of sound later, still to the nanosecond
        ASSERT_EQ(codec->counters().frames, 400'000u);
        at(t0 + periods(far - 1, c.divider, c.crystal));
        EXPECT_EQ(codec->next_event(), t0 + periods(far, c.divider, c.crystal));
        EXPECT_EQ(sink.format, c.sink);
    }
}

// ---- playback data ----------------------------------------------------------------------

TEST_F(CodecTest, PlaybackBytesReachTheSinkUnchangedAtZeroDecibels) {
    bus.memory = {0x00, 0x7F, 0x80, 0xFF, 0x12, 0x34, 0xAB, 0xCD};
    start(0x5C, 100);  // 16-bit stereo, 48 kHz
    set(6, 0x00);
    set(7, 0x00);
    at(now + periods(2, 512, 24'576'000));
    EXPECT_EQ(sink.bytes, bus.memory);
    EXPECT_EQ(sink.format, (AudioFormat{48000, 1, 2, 16}));
    EXPECT_FALSE(bus.drq);
    EXPECT_FALSE(bus.dack_without_drq);
}

// The sink knows the DAC's format as soon as it is set, before any frame: a
// play stopped within its first sample period gives no frame to tell it.
TEST_F(CodecTest, DataFormatIsToldToTheSinkWhenSet) {
    ASSERT_FALSE(sink.formats_set.empty());
    EXPECT_EQ(sink.formats_set.back(), (AudioFormat{8000, 1, 1, 8})) << "power-on: 8-bit mono, 24.576 MHz / 3072";
    sink.formats_set.clear();
    out(kIndex, 0x40);  // mode change
    set(8, 0x5C);       // 16-bit stereo, 24.576 MHz / 512
    set(8, 0x5C);       // the same again: nothing new
    set(8, 0x01);       // 8-bit mono, 16.9344 MHz / 3072: 5512.5 Hz
    out(kIndex, 0x00);
    set(8, 0x5C);  // without mode change the register keeps its value
    EXPECT_EQ(sink.formats_set, (std::vector<AudioFormat>{{48000, 1, 2, 16}, {11025, 2, 1, 8}}));
    EXPECT_TRUE(sink.bytes.empty());
}

TEST_F(CodecTest, OutputAttenuationAndMute) {
    // -6 dB (code 4) halves the amplitude, to within a count.
    const struct {
        uint8_t format;
        std::vector<uint8_t> frame;
        uint8_t left, right;
        std::vector<uint8_t> played;
    } cases[] = {
        {0x0C, {0xC0}, 0x00, 0x00, {0xC0}},
        {0x0C, {0xC0}, 0x04, 0x00, {0xA0}},
        {0x0C, {0x40}, 0x04, 0x00, {0x60}},
        {0x0C, {0xC0}, 0x80, 0x00, {0x80}},              // mono follows the left control
        {0x1C, {0xC0, 0x30}, 0x00, 0x80, {0xC0, 0x80}},  // right muted
        {0x4C, {0x00, 0x40}, 0x04, 0x00, {0x13, 0x20}},  // 16384 -> 8211
        {0x5C, {0x00, 0x40, 0x34, 0x12}, 0x80, 0x00, {0x00, 0x00, 0x34, 0x12}},
    };
    for (const auto& c : cases) {
        power_on({});
        bus.memory = c.frame;
        start(c.format, 100);
        set(6, c.left);
        set(7, c.right);
        at(now + periods(1, 512, 24'576'000));
        ASSERT_EQ(sink.bytes.size(), c.played.size());
        for (size_t i = 0; i < c.played.size(); ++i)
            EXPECT_NEAR(sink.bytes[i], c.played[i], 1) << "format " << int(c.format) << " byte " << i;
    }
}

// Frames converted while MCE is set are silence at the output: the DMA
// still delivers them and the counter still counts them.
TEST_F(CodecTest, DacMutedWhileModeChangeIsEnabled) {
    const struct {
        uint8_t format;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> silence;
    } cases[] = {
        {0x0C, {0xC0}, {0x80}},                                      // 8-bit mono: midscale 80h
        {0x5C, {0x00, 0x40, 0x34, 0x12}, {0x00, 0x00, 0x00, 0x00}},  // 16-bit stereo: 0000h
    };
    const auto frame = [](int64_t k) { return periods(k, 512, 24'576'000); };
    for (const auto& c : cases) {
        power_on({});
        bus.memory = c.frame;
        start(c.format, 100);
        set(6, 0x00);
        set(7, 0x00);
        const Nanos t0 = now;
        at(t0 + frame(1));  // one frame played as delivered
        out(kIndex, 0x46);  // MCE on, playback still enabled
        at(t0 + frame(3));  // two frames under mode change
        out(kIndex, 0x06);  // MCE off: no ACAL, so no calibration
        at(t0 + frame(4));  // and one more as delivered
        std::vector<uint8_t> expected = c.frame;
        for (int i = 0; i < 2; ++i) expected.insert(expected.end(), c.silence.begin(), c.silence.end());
        expected.insert(expected.end(), c.frame.begin(), c.frame.end());
        EXPECT_EQ(sink.bytes, expected) << "format " << int(c.format);
        EXPECT_EQ(bus.dack_reads, static_cast<int>(4 * c.frame.size()));
    }
}

TEST_F(CodecTest, CompandedSamplesReachTheSinkExpanded) {
    const struct {
        uint8_t format;
        uint8_t code;
        int16_t linear;
    } cases[] = {
        {0x2C, 0xFF, 0}, {0x2C, 0x80, 32124}, {0x2C, 0x00, -32124},  // mu-law
        {0x6C, 0xD5, 8}, {0x6C, 0xAA, 32256}, {0x6C, 0x2A, -32256},  // A-law
    };
    for (const auto& c : cases) {
        power_on({});
        bus.memory = {c.code};
        start(c.format, 100);
        set(6, 0x00);
        at(now + periods(1, 512, 24'576'000));
        ASSERT_EQ(sink.bytes.size(), 2u);
        EXPECT_EQ(static_cast<int16_t>(sink.bytes[0] | sink.bytes[1] << 8), c.linear) << "code " << int(c.code);
    }
}

TEST_F(CodecTest, UnderrunRepeatsTheLastFrameAndKeepsCounting) {
    bus.memory = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    start(0x0C, 4);
    set(6, 0x00);
    bus.grants = 2;
    const Nanos t0 = now;
    at(t0 + periods(4, 512, 24'576'000));  // two frames played, two found nothing
    EXPECT_TRUE(bus.drq);                  // the request stays up
    EXPECT_EQ(get(11) & 0x40, 0x40);       // PUR
    EXPECT_EQ(in(kStatus)&0x10, 0x10);     // sample error
    EXPECT_EQ(codec->counters().underruns, 2u);
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0x11, 0x22, 0x22, 0x22}));
    at(t0 + periods(5, 512, 24'576'000));  // underrun frames count: the interrupt is on time
    EXPECT_TRUE(int_bit());

    bus.grants = -1;
    at(t0 + periods(6, 512, 24'576'000));
    EXPECT_EQ(sink.bytes.back(), 0x33);  // no byte was consumed by the underrun
    EXPECT_FALSE(bus.drq);
    out(kStatus, 0x00);
    EXPECT_EQ(get(11) & 0x40, 0x00);
}

TEST_F(CodecTest, UnderrunWithDaczPlaysMidscale) {
    bus.memory = {0x11};
    start(0x0C, 100);
    set(6, 0x00);
    set(16, 0x01);
    bus.grants = 1;
    at(now + periods(2, 512, 24'576'000));
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0x11, 0x80}));
}

TEST_F(CodecTest, FrameSplitByUnderrunLosesNoByte) {
    bus.memory = {1, 2, 3, 4, 5, 6, 7, 8};
    start(0x5C, 100);
    set(6, 0x00);
    set(7, 0x00);
    bus.grants = 2;  // half a frame
    const Nanos t0 = now;
    at(t0 + periods(1, 512, 24'576'000));
    bus.grants = -1;
    at(t0 + periods(3, 512, 24'576'000));
    // midscale for the underrun (nothing played before), then the two frames whole
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(CodecTest, TransferRequestDisableHoldsDmaWhileIntIsPending) {
    bus.memory = {0x10, 0x20};
    start(0x0C, 0);     // an interrupt after every frame
    out(kIndex, 0x20);  // TRD
    const Nanos t0 = now;
    at(t0 + periods(1, 512, 24'576'000));
    EXPECT_EQ(bus.dack_reads, 1);
    at(t0 + periods(2, 512, 24'576'000));  // INT pending: no request
    EXPECT_EQ(bus.dack_reads, 1);
    EXPECT_EQ(codec->counters().underruns, 1u);
    out(kStatus, 0x00);
    at(t0 + periods(3, 512, 24'576'000));
    EXPECT_EQ(bus.dack_reads, 2);
}

TEST_F(CodecTest, PlaybackOffDropsTheRequest) {
    start(0x0C, 100);
    bus.grants = 0;
    at(now + periods(1, 512, 24'576'000));
    EXPECT_TRUE(bus.drq);
    set(9, 0x00);
    EXPECT_FALSE(bus.drq);
    EXPECT_EQ(get(11) & 0x10, 0x00);  // DRS
}

// ---- capture -----------------------------------------------------------------------------

TEST_F(CodecTest, CaptureStoresTheInputInOrder) {
    // The extended codec takes its format from register 28 and its count from
    // 30/31; without the extended set, register 8 and 14/15.
    for (const bool extended : {true, false}) {
        power_on({.extended = extended});
        input.data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
        out(kIndex, 0x40);
        set(8, 0x1C);  // 8-bit stereo
        if (extended) {
            set(28, 0x10);
            set(31, 3);
            set(30, 0);
        } else {
            set(15, 3);
            set(14, 0);
        }
        set(9, 0x00);
        out(kIndex, 0x00);
        set(9, 0x02);
        const Nanos t0 = now;
        at(t0 + periods(3, 512, 24'576'000));
        EXPECT_FALSE(int_bit());
        at(t0 + periods(4, 512, 24'576'000));
        EXPECT_EQ(bus.stored, input.data) << (extended ? "extended" : "base");
        EXPECT_TRUE(int_bit());
        EXPECT_EQ(codec->counters().captured, 4u);
        if (extended) {
            EXPECT_EQ(get(24) & 0x30, 0x20);  // CI, not PI
        }
    }
}

TEST_F(CodecTest, CaptureOverrunDropsFramesNotBytes) {
    input.data = {0xA1, 0xA2, 0xA3, 0xA4};
    start(0x0C, 100, 0x02);
    bus.grants = 0;
    const Nanos t0 = now;
    at(t0 + periods(2, 512, 24'576'000));  // frame 1 waits, frame 2 is lost
    EXPECT_TRUE(bus.drq);
    EXPECT_EQ(get(11) & 0x80, 0x80);  // COR
    EXPECT_EQ(codec->counters().overruns, 1u);
    bus.grants = -1;
    at(t0 + periods(3, 512, 24'576'000));
    EXPECT_EQ(bus.stored, (std::vector<uint8_t>{0xA1, 0xA3}));
}

}  // namespace
