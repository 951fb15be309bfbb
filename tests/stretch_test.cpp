// Stretches against the reference: the same runs once with the codec moving
// whole stretches and once frame by frame, one DMA cycle at a time. What
// anyone outside the machine can see must be the same: the output bytes, the
// trace with the time of every interrupt, the report, and what capture
// leaves in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "hw/hw.h"
#include "player/player.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace tvtest {
namespace {

constexpr size_t kHalf = kHalfBlockBytes;

struct Observed {
    std::string output;  // the output file, header and all
    std::vector<sim::TraceEvent> trace;
    sim::Snapshot report;
    std::vector<std::string> halves;  // capture: every half as it was handed out
};

// The first difference between two runs, or "" when there is none.
std::string Difference(const Observed& a, const Observed& b) {
    if (a.output != b.output) {
        size_t i = 0;
        while (i < a.output.size() && i < b.output.size() && a.output[i] == b.output[i]) ++i;
        return "output differs at byte " + std::to_string(i) + " of " + std::to_string(a.output.size()) + "/" +
               std::to_string(b.output.size());
    }
    const auto same = [](const sim::TraceEvent& x, const sim::TraceEvent& y) {
        return x.time == y.time && x.kind == y.kind && x.port == y.port && x.value == y.value;
    };
    for (size_t i = 0; i < a.trace.size() && i < b.trace.size(); ++i)
        if (!same(a.trace[i], b.trace[i]))
            return "trace line " + std::to_string(i) + ": \"" + sim::format_trace_event(a.trace[i]) + "\" against \"" +
                   sim::format_trace_event(b.trace[i]) + "\"";
    if (a.trace.size() != b.trace.size())
        return "trace of " + std::to_string(a.trace.size()) + " lines against " + std::to_string(b.trace.size());
    for (size_t i = 0; i < a.report.size() && i < b.report.size(); ++i)
        if (a.report[i] != b.report[i])
            return "report " + a.report[i].first + " " + std::to_string(a.report[i].second) + " against " +
                   std::to_string(b.report[i].second);
    if (a.halves != b.halves) return "the captured halves differ";
    return "";
}

size_t Interrupts(const Observed& run) {
    size_t n = 0;
    for (const sim::TraceEvent& e : run.trace) n += e.kind == sim::TraceKind::int_enter;
    return n;
}

// A machine writing its output into dir, as the reference or with stretches.
sim::MachineConfig MachineFor(const TempDir& dir, bool frame_by_frame) {
    sim::MachineConfig config;
    config.output = "wav:" + dir.path() + "/out.wav";
    config.frame_by_frame = frame_by_frame;
    return config;
}

void Finish(TestMachine& tm, const TempDir& dir, Observed& seen) {
    std::string error;
    EXPECT_TRUE(tm.machine().shutdown(error)) << error;
    seen.trace = tm.trace();
    seen.report = tm.machine().snapshot();
    seen.output = ReadWholeFile(dir.path() + "/out.wav");
}

// ---- the player's plays ------------------------------------------------------------

struct Play {
    uint16_t rate;
    int bits;
    int channels;
    size_t length;
    uint32_t dma_buffer_phys = 0x2A000;
};

Observed RunPlay(const Play& p, bool frame_by_frame) {
    ResetDriver();
    SettingsDir settings(DefaultIni());
    TempDir dir;
    sim::MachineConfig config = MachineFor(dir, frame_by_frame);
    config.dma_buffer_phys = p.dma_buffer_phys;
    Observed seen;
    TestMachine tm(config);
    const uint8_t silence = p.bits == 8 ? SILENCE_8BIT : 0x00;
    const std::string path =
        dir.write("in.wav", WaveFile(p.rate, static_cast<uint16_t>(p.bits), static_cast<uint16_t>(p.channels),
                                     SampleData(p.length, p.rate)));
    FILE* wave = OpenInputFile(path.c_str());
    EXPECT_NE(wave, nullptr);
    EXPECT_EQ(OpenDriver(), 0);
    EXPECT_EQ(StartDigitalAudio(p.rate, p.channels == 2, p.bits == 16, 0), 0);
    EXPECT_EQ(PlayWaveOnce(PlaySource{wave, "in.wav", silence, 60000}), PlayEnd::finished);
    StopDigitalAudio();
    CloseDriver();
    std::fclose(wave);
    Finish(tm, dir, seen);
    return seen;
}

class EveryRate : public testing::TestWithParam<uint16_t> {};

TEST_P(EveryRate, PlaysAroundAHalfAreTheSameFrameByFrame) {
    const struct { int bits, channels; } formats[] = {{8, 1}, {8, 2}, {16, 1}, {16, 2}};
    for (const auto& f : formats)
        for (size_t length : {kHalf - 1, kHalf + 1, 2 * kHalf}) {
            const Play play{GetParam(), f.bits, f.channels, length};
            const Observed stretches = RunPlay(play, false), reference = RunPlay(play, true);
            EXPECT_EQ(Difference(stretches, reference), "") << f.bits << "-bit, " << f.channels << " ch, " << length;
            EXPECT_GE(Interrupts(reference), 3u);  // one for each half taken
        }
}

INSTANTIATE_TEST_SUITE_P(Stretches, EveryRate,
                         testing::Values(5512, 6615, 8000, 9600, 11025, 16000, 18900, 22050, 27428, 32000, 33075, 37800,
                                         44100, 48000),
                         [](const testing::TestParamInfo<uint16_t>& info) {
                             return std::to_string(info.param) + "Hz";
                         });

TEST(Stretches, ABlockPlacedAcrossAPageIsTheSameFrameByFrame) {
    // The first block would cross 0x30000: the driver takes the second one.
    const Play play{22050, 8, 2, 3 * kHalf + 7, 0x2EA79};
    EXPECT_EQ(Difference(RunPlay(play, false), RunPlay(play, true)), "");
}

// ---- capture ---------------------------------------------------------------------

struct Capture {
    uint16_t rate;
    int bits;
    int channels;
    int board_class;
};

Observed RunCapture(const Capture& c, bool frame_by_frame) {
    ResetDriver();
    SettingsDir settings(DefaultIni());
    TempDir dir;
    sim::MachineConfig config = MachineFor(dir, frame_by_frame);
    config.board_class = c.board_class;
    const std::string source = SampleData(8 * kHalf, 99);
    config.input = "wav:" + dir.write("input.wav", WaveFile(c.rate, static_cast<uint16_t>(c.bits),
                                                            static_cast<uint16_t>(c.channels), source));
    Observed seen;
    TestMachine tm(config);
    EXPECT_EQ(OpenDriver(), 0);
    EXPECT_EQ(StartDigitalAudio(c.rate, c.channels == 2, c.bits == 16, 1), 0);
    while (seen.halves.size() < 6) {
        DisableInterrupts();
        uint8_t* half = TakeFreeBuffer();
        if (!half) {
            EnableInterruptsAndWait();
            continue;
        }
        EnableInterrupts();
        seen.halves.emplace_back(reinterpret_cast<const char*>(half), kHalf);
    }
    StopDigitalAudio();
    CloseDriver();
    Finish(tm, dir, seen);
    return seen;
}

TEST(Stretches, CaptureIsTheSameFrameByFrame) {
    const Capture cases[] = {
        {8000, 8, 1, 1},   {22050, 8, 2, 1},  {44100, 16, 1, 1},
        {48000, 16, 2, 1}, {11025, 16, 2, 0},  // class 0 captures through the playback registers
    };
    for (const Capture& c : cases) {
        const Observed stretches = RunCapture(c, false), reference = RunCapture(c, true);
        EXPECT_EQ(Difference(stretches, reference), "") << c.rate << " Hz, class " << c.board_class;
        ASSERT_EQ(reference.halves.size(), 6u);
        // The input reached memory: the second half captured holds input bytes.
        EXPECT_NE(reference.halves[1], std::string(kHalf, c.bits == 8 ? '\x80' : '\0'));
    }
}

// ---- sessions at the ports --------------------------------------------------------

// A session scripted at the ports, for what the driver never does: TRD,
// companded formats, attenuation, a channel that counts down or wraps its
// address, a block without auto-initialisation, acknowledges that come late.
struct Session {
    const char* name;
    uint8_t format = 0x0B;      // register 8: 44100 Hz, 8-bit mono
    uint8_t index_bits = 0x00;  // TRD (0x20) on every index write after the start
    uint8_t dac_left = 0x00;    // registers 6 and 7
    uint8_t dac_right = 0x00;
    uint8_t feature1 = 0x00;  // register 16 (DACZ)
    uint8_t dma_mode = 0x59;  // single, auto-initialise, read, channel 1
    uint32_t phys = 0x2A000;  // where the block starts
    uint16_t block = 512;     // bytes
    int late_ack_reads = 0;   // the routine leaves INT set; the main line clears it after this many reads
};

constexpr uint16_t kCodec = 0x534;
constexpr uint16_t kMasterCommand = 0x20, kMasterMask = 0x21;

struct SessionState {
    int interrupts = 0;
    bool pending_ack = false;
    bool late = false;
} g_session;

void SessionRoutine() {
    ++g_session.interrupts;
    if (g_session.late) g_session.pending_ack = true;
    else PortWrite(kCodec + 2, 0);
    PortWrite(kMasterCommand, 0x20);
}

void CodecWrite(uint8_t reg, uint8_t value, uint8_t high_bits) {
    PortWrite(kCodec, high_bits | reg);
    PortWrite(kCodec + 1, value);
}

Observed RunSession(const Session& s, bool frame_by_frame, sim::CheckMode check) {
    TempDir dir;
    sim::MachineConfig config = MachineFor(dir, frame_by_frame);
    config.check = check;
    config.dma_buffer_phys = s.phys;
    Observed seen;
    TestMachine tm(config);
    for (size_t i = 0; i < DMA_BUFFER_BYTES; ++i) DmaBuffer[i] = static_cast<uint8_t>(i * 7 + i / 256);
    g_session = SessionState{0, false, s.late_ack_reads > 0};
    SetIntVector(0x0F, InterruptRoutineAddress(SessionRoutine));
    PortWrite(kMasterMask, PortRead(kMasterMask) & ~0x80);
    PortWrite(kCodec, 0x40);
    CodecWrite(8, s.format, 0x40);
    CodecWrite(9, 0x04, 0x40);  // single channel, no autocalibration
    CodecWrite(15, 127, 0x40);  // 128 frames per interrupt
    CodecWrite(14, 0, 0x40);
    CodecWrite(10, 0x02, 0x40);
    CodecWrite(6, s.dac_left, 0x40);
    CodecWrite(7, s.dac_right, 0x40);
    CodecWrite(16, s.feature1, 0x40);
    PortWrite(0x334, 6);  // board register 6: DMA 1, IRQ 7, routing on
    PortWrite(0x335, 0x9D);
    const bool down = s.dma_mode & 0x20;
    const uint16_t address = static_cast<uint16_t>((s.phys & 0xFFFF) + (down ? s.block - 1 : 0));
    PortWrite(0x0A, 0x05);
    PortWrite(0x0B, s.dma_mode);
    PortWrite(0x83, static_cast<uint8_t>(s.phys >> 16));
    PortWrite(0x0C, 0);
    PortWrite(0x02, address & 0xFF);
    PortWrite(0x02, address >> 8);
    PortWrite(0x03, (s.block - 1) & 0xFF);
    PortWrite(0x03, (s.block - 1) >> 8);
    PortWrite(0x0A, 0x01);
    PortWrite(kCodec, s.index_bits);
    CodecWrite(9, 0x01, s.index_bits);
    while (g_session.interrupts < 8) {
        WaitForInterrupt();
        if (g_session.pending_ack) {
            for (int i = 0; i < s.late_ack_reads; ++i) PortRead(0x80);
            PortWrite(kCodec + 2, 0);
            g_session.pending_ack = false;
        }
    }
    CodecWrite(9, 0x00, s.index_bits);
    Finish(tm, dir, seen);
    return seen;
}

TEST(Stretches, SessionsAtThePortsAreTheSameFrameByFrame) {
    const Session sessions[] = {
        {.name = "8-bit mono"},
        {.name = "16-bit stereo", .format = 0x5B},
        {.name = "mu-law stereo", .format = 0x3B},
        {.name = "A-law mono", .format = 0x6B},
        {.name = "attenuated and a muted right channel", .format = 0x1B, .dac_left = 0x05, .dac_right = 0x80},
        {.name = "underrun under TRD, the last frame repeated", .index_bits = 0x20, .late_ack_reads = 300},
        {.name = "underrun under TRD with DACZ",
         .format = 0x5B,
         .index_bits = 0x20,
         .feature1 = 0x01,
         .late_ack_reads = 300},
        {.name = "late acknowledges without TRD", .late_ack_reads = 300},
        {.name = "a channel that counts down", .format = 0x5B, .dma_mode = 0x79},
        {.name = "an address that wraps inside its page", .format = 0x1B, .phys = 0x2FF00},
        {.name = "a block without auto-initialisation", .format = 0x5B, .dma_mode = 0x49},
        {.name = "a block that ends inside a frame", .format = 0x5B, .dma_mode = 0x49, .block = 511},
    };
    // With the checker on, its findings too (in the trace and the report's
    // counters): a rule that must see every frame fires as often either way.
    for (const sim::CheckMode check : {sim::CheckMode::off, sim::CheckMode::report})
        for (const Session& s : sessions) {
            const Observed stretches = RunSession(s, false, check), reference = RunSession(s, true, check);
            EXPECT_EQ(Difference(stretches, reference), "") << s.name;
            EXPECT_EQ(Interrupts(reference), 8u) << s.name;
        }
    uint32_t underruns = 0;
    for (const auto& [name, value] : RunSession(sessions[10], false, sim::CheckMode::report).report)
        if (name == "check.underrun") underruns = value;
    EXPECT_GT(underruns, 0u) << "the block without auto-initialisation ends while the codec asks on";
}

}  // namespace
}  // namespace tvtest
