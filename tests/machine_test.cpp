// The machine as a whole: interrupt framing and dispatch, HLT, physical
// addresses, the trace, the report and determinism. Driven through hw.h and
// the ports alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/null.h"
#include "driver/tonevale.h"
#include "hw/hw.h"
#include "tests/support/test_machine.h"

namespace {

using tvtest::TestMachine;

constexpr uint16_t kMasterCommand = 0x20, kMasterMask = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0, kSlaveMask = 0xA1;

struct RoutineLog {
    int calls = 0;
    bool flag_clear_inside = true;
    sim::Machine* machine = nullptr;
    int raise_inside = -1;  // a line to raise from inside the routine
    std::vector<int> order;
};
RoutineLog g_log;

void Routine5() {
    ++g_log.calls;
    g_log.order.push_back(5);
    g_log.flag_clear_inside &= !g_log.machine->cpu().interrupt_flag();
    if (g_log.raise_inside >= 0) {
        g_log.machine->set_test_irq(g_log.raise_inside, true);
        PortRead(0x80);  // an operation boundary: nothing may nest here
    }
    g_log.machine->set_test_irq(5, false);
    PortWrite(kMasterCommand, 0x20);
}

void Routine3() {
    g_log.order.push_back(3);
    g_log.machine->set_test_irq(3, false);
    PortWrite(kMasterCommand, 0x20);
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = RoutineLog{}; }
    void install(TestMachine& tm, uint8_t vector, InterruptRoutine r) {
        g_log.machine = &tm.machine();
        SetIntVector(vector, InterruptRoutineAddress(r));
    }
    static void unmask_master(uint8_t bits) { PortWrite(kMasterMask, PortRead(kMasterMask) & ~bits); }
};

TEST_F(MachineTest, RoutineIsEnteredWithInterruptsDisabledAndFramed) {
    TestMachine tm;
    install(tm, 0x0D, Routine5);
    unmask_master(0x20);
    tm.clear_trace();
    tm.machine().set_test_irq(5, true);
    PortRead(0x80);
    EXPECT_EQ(g_log.calls, 1);
    EXPECT_TRUE(g_log.flag_clear_inside);
    EXPECT_TRUE(tm.machine().cpu().interrupt_flag());  // IRET restored it
    EXPECT_EQ(tm.trace_lines(), (std::vector<std::string>{"in 0080 00", "int 0d", "out 0020 20", "iret"}));
}

TEST_F(MachineTest, NothingIsTakenBetweenDisableAndEnable) {
    TestMachine tm;
    install(tm, 0x0D, Routine5);
    unmask_master(0x20);
    tm.clear_trace();
    DisableInterrupts();
    tm.machine().set_test_irq(5, true);
    PortRead(0x80);
    EXPECT_EQ(g_log.calls, 0);
    EnableInterrupts();
    EXPECT_EQ(g_log.calls, 1);
    EXPECT_EQ(tm.trace_lines(),
              (std::vector<std::string>{"cli", "in 0080 00", "sti", "int 0d", "out 0020 20", "iret"}));
}

TEST_F(MachineTest, ARequestWaitingAtStiHltEndsTheHaltAtOnce) {
    TestMachine tm;
    install(tm, 0x0D, Routine5);
    unmask_master(0x20);
    tm.clear_trace();
    DisableInterrupts();
    tm.machine().set_test_irq(5, true);
    const sim::Nanos before = tm.machine().now();
    EnableInterruptsAndWait();
    EXPECT_EQ(g_log.calls, 1);
    EXPECT_TRUE(tm.machine().cpu().interrupt_flag());
    EXPECT_EQ(tm.machine().now() - before, sim::Clock::kIoCycle);  // the routine's EOI, not a halt bound
    EXPECT_EQ(tm.trace_lines(), (std::vector<std::string>{"cli", "sti", "hlt", "int 0d", "out 0020 20", "iret"}));
}

TEST_F(MachineTest, ARoutineWithInterruptsDisabledIsNeverInterrupted) {
    TestMachine tm;
    install(tm, 0x0D, Routine5);
    SetIntVector(0x0B, InterruptRoutineAddress(Routine3));
    unmask_master(0x28);
    g_log.raise_inside = 3;  // higher priority than 5, but the routine's IF is clear
    tm.machine().set_test_irq(5, true);
    PortRead(0x80);
    EXPECT_EQ(g_log.order, (std::vector<int>{5, 3}));
}

// The PC/AT BIOS's handler of an unexpected hardware interrupt ends it and
// masks its line: a driver that puts the old vector back while its IRQ can
// still fire finds the line dead, as on a real machine.
TEST_F(MachineTest, BiosHandlersEndTheInterruptAndMaskTheLine) {
    struct Case {
        int irq;
        uint8_t vector;
        uint16_t mask_port;
        uint8_t bit;
    };
    for (const Case c : {Case{10, 0x72, kSlaveMask, 0x04}, Case{5, 0x0D, kMasterMask, 0x20}}) {
        SCOPED_TRACE(c.irq);
        TestMachine tm;
        PortWrite(c.mask_port, PortRead(c.mask_port) & ~c.bit);
        tm.clear_trace();
        tm.machine().set_test_irq(c.irq, true);
        PortRead(0x80);
        const std::vector<std::string> lines = tm.trace_lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "int " + std::string(c.vector == 0x72 ? "72" : "0d"));
        EXPECT_EQ(lines.back(), "iret");
        // Both controllers are free again: their in-service registers read 0.
        PortWrite(kMasterCommand, 0x0B);
        PortWrite(kSlaveCommand, 0x0B);
        EXPECT_EQ(PortRead(kMasterCommand), 0x00);
        EXPECT_EQ(PortRead(kSlaveCommand), 0x00);
        EXPECT_EQ(PortRead(c.mask_port) & c.bit, c.bit) << "the line is masked again";
        EXPECT_EQ(tm.machine().checker().count(sim::Rule::unexpected_irq), 1u);
        // A new edge on the line finds it masked: no second interrupt.
        tm.machine().set_test_irq(c.irq, false);
        tm.machine().set_test_irq(c.irq, true);
        tm.clear_trace();
        PortRead(0x80);
        EXPECT_EQ(tm.trace_lines(), (std::vector<std::string>{"in 0080 00"}));
    }
}

// The AT BIOS's own handlers of IRQ 8, 9 and 13 end the interrupt and mask
// nothing. IRQ 9 is the PC bus's IRQ 2 pin: the BIOS ends it at the slave
// and issues INT 0Ah, whose default handler finds only the cascade in
// service at the master, ends it there and leaves it open. IRQ 13, the
// coprocessor's error: the busy latch at port F0h cleared, both ends of
// interrupt, INT 02h (whose default returns).
TEST_F(MachineTest, TheAtBiosServesIrq8Irq9AndIrq13WithoutMasking) {
    struct Case {
        int irq;
        std::vector<std::string> trace;  // after the IN that let the request in
    };
    const Case cases[] = {
        {8, {"int 70", "out 00a0 20", "out 0020 20", "iret"}},
        {9, {"int 71", "out 00a0 20", "out 0020 0b", "in 0020 04", "out 0020 20", "iret"}},
        {13, {"int 75", "out 00f0 00", "out 00a0 20", "out 0020 20", "iret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.irq);
        TestMachine tm;
        const uint8_t bit = static_cast<uint8_t>(1u << (c.irq - 8));
        PortWrite(kSlaveMask, PortRead(kSlaveMask) & ~bit);  // IRQ 8 is masked at boot
        const uint8_t masks[] = {PortRead(kMasterMask), PortRead(kSlaveMask)};
        tm.clear_trace();
        tm.machine().set_test_irq(c.irq, true);
        PortRead(0x80);
        std::vector<std::string> lines = tm.trace_lines();
        ASSERT_FALSE(lines.empty());
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.trace);
        PortWrite(kMasterCommand, 0x0B);
        PortWrite(kSlaveCommand, 0x0B);
        EXPECT_EQ(PortRead(kMasterCommand), 0x00);
        EXPECT_EQ(PortRead(kSlaveCommand), 0x00);
        EXPECT_EQ(PortRead(kMasterMask), masks[0]);
        EXPECT_EQ(PortRead(kSlaveMask), masks[1]);
        EXPECT_EQ(tm.machine().checker().count(sim::Rule::unexpected_irq), 0u);
    }
}

void Irq2Routine() {
    ++g_log.calls;
    PortWrite(kMasterCommand, 0x20);  // a PC's IRQ 2 routine ends it at the master alone
}

// A program that serves its device as IRQ 2, as on a PC, gets it from IRQ 9
// on an AT: its INT 0Ah routine runs inside the BIOS's INT 71h handler.
TEST_F(MachineTest, Irq9ReachesTheProgramsIrq2Routine) {
    TestMachine tm;
    install(tm, 0x0A, Irq2Routine);
    tm.clear_trace();
    tm.machine().set_test_irq(9, true);
    PortRead(0x80);
    EXPECT_EQ(g_log.calls, 1);
    EXPECT_EQ(tm.trace_lines(),
              (std::vector<std::string>{"in 0080 00", "int 71", "out 00a0 20", "out 0020 20", "iret"}));
    PortWrite(kMasterCommand, 0x0B);
    PortWrite(kSlaveCommand, 0x0B);
    EXPECT_EQ(PortRead(kMasterCommand), 0x00);
    EXPECT_EQ(PortRead(kSlaveCommand), 0x00);
    EXPECT_TRUE(tm.machine().checker().findings().empty());
}

TEST_F(MachineTest, HaltWaitsABoundedStretchWhenNothingCanInterrupt) {
    constexpr sim::Nanos kTenMilliseconds = 10'000'000, kIoCycle = 1000;
    TestMachine tm;
    const sim::Nanos before = tm.machine().now();
    WaitForInterrupt();
    EXPECT_EQ(tm.machine().now() - before, kTenMilliseconds);
    const uint32_t ms = MonotonicMillis();
    EXPECT_EQ(ms, static_cast<uint32_t>((before + kTenMilliseconds + kIoCycle) / 1'000'000));
}

// What the program finds of the BIOS's power-on: the controllers' masks
// (timer, keyboard, cascade and floppy open on the master; IRQ 9, 13 and
// 14 on the slave), their vectors from 08h and 70h, and the second DMA
// controller's channel 4 in cascade mode, unmasked.
TEST_F(MachineTest, TheBiosLeavesTheControllersAsAnAtBiosDoes) {
    TestMachine tm;
    EXPECT_EQ(PortRead(kMasterMask), 0xB8);
    EXPECT_EQ(PortRead(kSlaveMask), 0x9D);
    for (const auto& [irq, entered] : {std::pair{1, "int 09"}, std::pair{9, "int 71"}}) {
        tm.clear_trace();
        tm.machine().set_test_irq(irq, true);
        PortRead(0x80);
        ASSERT_GE(tm.trace_lines().size(), 2u);
        EXPECT_EQ(tm.trace_lines()[1], entered);
        tm.machine().set_test_irq(irq, false);
    }
    uint32_t mode = 0, masked = 1;
    for (const auto& [name, value] : tm.machine().power_on_snapshot()) {
        if (name == "dma.ch4.mode") mode = value;
        if (name == "dma.ch4.mask") masked = value;
    }
    EXPECT_EQ(mode, 0xC0u);
    EXPECT_EQ(masked, 0u);
}

// Between the timer's own events the machine leaves it alone; what its ports
// show must still be as of the access: a latched count, and when a new count
// starts, whether the time passed with accesses to other chips or without.
TEST_F(MachineTest, TimerCountsAsOfEachAccessBetweenItsEvents) {
    constexpr uint16_t kTimerControl = 0x43, kTimerCounter0 = 0x40;
    for (bool other_accesses : {false, true}) {
        TestMachine tm;
        sim::Machine& m = tm.machine();
        PortWrite(kTimerControl, 0x34);  // channel 0, both bytes, mode 2
        PortWrite(kTimerCounter0, 0);
        const sim::Nanos loaded = m.now();
        PortWrite(kTimerCounter0, 0);  // 65536: the first fall is 55 ms away
        constexpr sim::Nanos kWait = 20'000'000;
        if (other_accesses) {
            while (m.now() - loaded < kWait) PortRead(kMasterMask);
        } else {
            m.run_for(kWait);
        }
        const sim::Nanos latched = m.now();
        PortWrite(kTimerControl, 0x00);  // latch channel 0
        const int low = PortRead(kTimerCounter0);
        const int count = low | PortRead(kTimerCounter0) << 8;
        const int64_t elapsed = sim::I8254::ticks_at(latched) - sim::I8254::ticks_at(loaded);
        ASSERT_GT(elapsed, 20'000);
        // The count is loaded on the first tick after the write and counts
        // down from then on.
        EXPECT_NEAR(count, 65536 - (elapsed - 1), 2) << (other_accesses ? "with" : "without") << " other accesses";
    }
}

TEST_F(MachineTest, SpuriousGlitchesReachTheCpuWithNothingInService) {
    for (int line : {7, 15}) {
        sim::MachineConfig config;
        config.spurious_irq = line;
        TestMachine tm(config);
        if (line == 15) PortWrite(kSlaveMask, PortRead(kSlaveMask) & ~0x80);
        else unmask_master(0x80);
        tm.machine().run_for(35'000'000);
        int entered = 0;
        for (const sim::TraceEvent& e : tm.trace())
            if (e.kind == sim::TraceKind::int_enter) {
                EXPECT_EQ(e.value, line == 7 ? 0x0F : 0x77);
                ++entered;
            }
        EXPECT_EQ(entered, 3) << "line " << line;
        sim::Snapshot s = tm.machine().snapshot();
        for (const auto& [name, value] : s) {
            if (name == "pic.spurious") {
                EXPECT_EQ(value, 3u);
            }
            // The BIOS handler sent the master its end of interrupt for the cascade.
            if (name == "pic.master.isr" || name == "pic.slave.isr") {
                EXPECT_EQ(value, 0u) << name;
            }
        }
    }
}

// The machine plays to the sink its builder gives it: the codec tells it its
// format at power-on, and the shutdown closes it and tells its failure as
// the run's.
TEST(MachineAudio, TheGivenSinkIsToldItsFormatClosedAndItsFailureKept) {
    struct Recording final : audio::AudioSink {
        explicit Recording(std::vector<std::string>& log) : log(log) {}
        void play(const audio::AudioFormat&, const uint8_t*, int) override { log.push_back("play"); }
        void set_format(const audio::AudioFormat& f) override {
            log.push_back("format " + std::to_string(f.rate_num) + " " + std::to_string(f.bits));
        }
        void close() override { log.push_back("close"); }
        std::string error() const override { return "output \"x\": lost"; }
        std::vector<std::string>& log;
    };
    std::vector<std::string> log;
    audio::Services services{std::make_unique<Recording>(log), std::make_unique<audio::SilenceInput>()};
    std::string error;
    auto machine = sim::Machine::create(sim::MachineConfig{}, std::move(services), error);
    ASSERT_TRUE(machine) << error;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "format 8000 8");  // the power-on format: 8 kHz, 8-bit mono
    EXPECT_FALSE(machine->shutdown(error));
    EXPECT_EQ(error, "output \"x\": lost");
    EXPECT_EQ(log.back(), "close");
}

TEST(PhysicalAddressTest, CarryReachesThePage) {
    struct Case {
        uint32_t phys;
        size_t offset;
        uint16_t low;
        uint8_t page;
    };
    // segment 0x1FFF offset 0x0010, and segment 0x1000 offset 0xF000
    const Case cases[] = {{0x1FFF0, 0x10, 0x0000, 2}, {0x1F000, 0, 0xF000, 1}, {0x2EA79, 5511, 0x0000, 3}};
    for (const Case& c : cases) {
        sim::MachineConfig config;
        config.dma_buffer_phys = c.phys;
        TestMachine tm(config);
        const PhysAddress a = PhysicalAddress(DmaBuffer + c.offset);
        EXPECT_EQ(a.low, c.low);
        EXPECT_EQ(a.page, c.page);
    }
    TestMachine tm;
    int not_dma_storage = 0;
    EXPECT_EQ(PhysicalAddress(&not_dma_storage).page, 0xFF);
}

// A scripted session at the ports: codec format and count, one DMA block of
// a counting pattern, playback with interrupts acknowledged by a routine.
constexpr uint16_t kCodec = 0x534;
int g_acks = 0;
void CodecRoutine() {
    PortRead(kCodec + 2);
    PortWrite(kCodec + 2, 0);
    ++g_acks;
    PortWrite(kMasterCommand, 0x20);
}

void codec_write(uint8_t reg, uint8_t value, uint8_t high_bits) {
    PortWrite(kCodec, high_bits | reg);
    PortWrite(kCodec + 1, value);
}

void scripted_session(const std::string& dir) {
    sim::MachineConfig config;
    config.trace = dir + "/trace.txt";
    config.output = "wav:" + dir + "/out.wav";
    config.report = dir + "/report.txt";
    TestMachine tm(config);
    for (size_t i = 0; i < 512; ++i) DmaBuffer[i] = static_cast<uint8_t>(i * 7);
    g_acks = 0;
    SetIntVector(0x0F, InterruptRoutineAddress(CodecRoutine));
    PortWrite(kMasterMask, PortRead(kMasterMask) & ~0x80);
    PortWrite(kCodec, 0x40);     // mode change
    codec_write(8, 0x0B, 0x40);  // 44100 Hz, 8-bit mono
    codec_write(9, 0x04, 0x40);  // single channel, no autocalibration
    codec_write(15, 127, 0x40);  // 128 frames per interrupt
    codec_write(14, 0, 0x40);
    codec_write(10, 0x02, 0x40);  // interrupt enable
    codec_write(6, 0x00, 0x40);   // outputs unmuted at 0 dB
    codec_write(7, 0x00, 0x40);
    PortWrite(0x334, 6);  // board register 6: DMA 1, code 2 (IRQ 7), routing on
    PortWrite(0x335, 0x9D);
    const PhysAddress a = PhysicalAddress(DmaBuffer);
    PortWrite(0x0A, 0x05);
    PortWrite(0x0B, 0x59);  // single, auto-initialise, read, channel 1
    PortWrite(0x83, a.page);
    PortWrite(0x0C, 0);
    PortWrite(0x02, a.low & 0xFF);
    PortWrite(0x02, a.low >> 8);
    PortWrite(0x03, 0xFF);  // 512 bytes
    PortWrite(0x03, 0x01);
    PortWrite(0x0A, 0x01);
    PortWrite(kCodec, 0x00);
    codec_write(9, 0x01, 0x00);  // playback
    while (g_acks < 8) WaitForInterrupt();
    codec_write(9, 0x00, 0x00);
    std::string error;
    ASSERT_TRUE(tm.machine().shutdown(error)) << error;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of its own for each run, removed with what it holds.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/tvdet.XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        for (const char* f : {"/trace.txt", "/out.wav", "/report.txt"}) std::remove((path + f).c_str());
        rmdir(path.c_str());
    }
};

TEST(Determinism, SameSessionSameTraceSameOutput) {
    TempDir a, b;
    ASSERT_FALSE(a.path.empty() || b.path.empty());
    ASSERT_NO_FATAL_FAILURE(scripted_session(a.path));
    ASSERT_NO_FATAL_FAILURE(scripted_session(b.path));
    for (const char* f : {"/trace.txt", "/out.wav", "/report.txt"}) {
        const std::string x = slurp(a.path + f), y = slurp(b.path + f);
        EXPECT_FALSE(x.empty()) << f;
        EXPECT_EQ(x, y) << f;
    }
    // The output holds the pattern the DMA controller fetched, in order.
    const std::string wav = slurp(a.path + "/out.wav");
    ASSERT_GE(wav.size(), 44u + 1024u);
    for (size_t i = 0; i < 1024; ++i)
        ASSERT_EQ(static_cast<uint8_t>(wav[44 + i]), static_cast<uint8_t>((i % 512) * 7)) << i;
}

// The trace of the scripted session as tools read it, against the reviewed
// copy in tests/golden (see tests/golden/README.md to regenerate it).
TEST(Determinism, ScriptedSessionTraceMatchesTheGoldenCopy) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(scripted_session(dir.path));
    const std::string golden_path = std::string(TVPLAY_SOURCE_DIR) + "/tests/golden/scripted_session.trace";
    const std::string trace = slurp(dir.path + "/trace.txt");
    if (std::getenv("TVPLAY_UPDATE_GOLDEN")) {
        std::ofstream(golden_path, std::ios::binary) << trace;
        GTEST_SKIP() << "rewrote " << golden_path;
    }
    EXPECT_EQ(trace, slurp(golden_path));
}

}  // namespace
