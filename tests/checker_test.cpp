// The protocol checker: each rule fires on a deliberately broken sequence of
// port accesses made through hw.h, names what it saw, and stays silent on
// the correct sequence beside it; under strict the first finding stops the run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/tonevale.h"
#include "hw/host/sim_binding.h"
#include "hw/hw.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace tvtest {
namespace {

using sim::Rule;

constexpr uint16_t kMasterCommand = 0x20, kMasterMask = 0x21;
constexpr uint8_t kEoi = 0x20;

sim::Machine* g_machine = nullptr;

void UnmaskIrq5() { PortWrite(kMasterMask, PortRead(kMasterMask) & ~0x20); }

// One interrupt on IRQ 5 (vector 0x0D) through the given routine.
void InterruptThrough(InterruptRoutine routine) {
    SetIntVector(0x0D, InterruptRoutineAddress(routine));
    UnmaskIrq5();
    g_machine->set_test_irq(5, true);
    PortRead(0x80);
}

void RoutineWithEoi() {
    g_machine->set_test_irq(5, false);
    PortWrite(kMasterCommand, kEoi);
}
void RoutineWithoutEoi() { g_machine->set_test_irq(5, false); }
void RoutineWithTwoEois() {
    RoutineWithEoi();
    PortWrite(kMasterCommand, kEoi);
}

void GoodRoutine() { InterruptThrough(RoutineWithEoi); }
void NoEoi() { InterruptThrough(RoutineWithoutEoi); }
void TwoEois() { InterruptThrough(RoutineWithTwoEois); }
void VectorIntoNothing() {
    SetIntVector(0x0D, FarAddress{0x1234, 0x5678});
    UnmaskIrq5();
    g_machine->set_test_irq(5, true);
    PortRead(0x80);
}

// IRQ 10: slave IR2 (vector 0x72), through the master's IR2.
constexpr uint16_t kSlaveCommand = 0xA0, kSlaveMask = 0xA1;
void InterruptOnIrq10Through(InterruptRoutine routine) {
    SetIntVector(0x72, InterruptRoutineAddress(routine));
    PortWrite(kMasterMask, PortRead(kMasterMask) & ~0x04);
    PortWrite(kSlaveMask, PortRead(kSlaveMask) & ~0x04);
    g_machine->set_test_irq(10, true);
    PortRead(0x80);
}
void SlaveRoutine(bool eoi_slave, bool eoi_master, bool again) {
    g_machine->set_test_irq(10, false);
    if (eoi_slave) PortWrite(kSlaveCommand, kEoi);
    if (eoi_master) PortWrite(kMasterCommand, kEoi);
    if (again) PortWrite(kSlaveCommand, kEoi);
}
void SlaveGood() {
    InterruptOnIrq10Through([] { SlaveRoutine(true, true, false); });
}
void SlaveMasterOnly() {
    InterruptOnIrq10Through([] { SlaveRoutine(false, true, false); });
}
void SlaveSlaveOnly() {
    InterruptOnIrq10Through([] { SlaveRoutine(true, false, false); });
}
void SlaveOneTooMany() {
    InterruptOnIrq10Through([] { SlaveRoutine(true, true, true); });
}

// IRQ 9 (slave IR1, vector 0x71) raised inside the routine of IRQ 13 (slave
// IR5, vector 0x75), with the master in special fully nested mode: the
// inner routine ends its interrupt at the slave, and at the master only when
// nothing is left in service at the slave.
bool g_inner_ends_master = false;
bool g_outer_ends_master = true;
bool g_inner_ran = false;
bool g_nested = false;  // IRQ 9's routine ran inside IRQ 13's
bool SlaveInService() {
    PortWrite(kSlaveCommand, 0x0B);
    return PortRead(kSlaveCommand) != 0;
}
void Irq9Inner() {
    g_inner_ran = true;
    g_machine->set_test_irq(9, false);
    PortWrite(kSlaveCommand, kEoi);
    if (g_inner_ends_master || !SlaveInService()) PortWrite(kMasterCommand, kEoi);
}
void Irq13Outer() {
    g_machine->set_test_irq(13, false);
    g_machine->set_test_irq(9, true);
    EnableInterrupts();
    PortRead(0x80);  // IRQ 9 comes in here
    g_nested = g_inner_ran;
    DisableInterrupts();
    PortWrite(kSlaveCommand, kEoi);
    if (g_outer_ends_master && !SlaveInService()) PortWrite(kMasterCommand, kEoi);
}
void NestedUnderSpecialFullyNestedMode(bool inner_ends_master, bool outer_ends_master) {
    g_inner_ends_master = inner_ends_master;
    g_outer_ends_master = outer_ends_master;
    g_inner_ran = g_nested = false;
    PortWrite(kMasterCommand, 0x11);
    PortWrite(kMasterMask, 0x08);
    PortWrite(kMasterMask, 0x04);
    PortWrite(kMasterMask, 0x11);  // ICW4: 8086, special fully nested mode
    PortWrite(kMasterMask, 0xB8);  // the BIOS's mask again
    SetIntVector(0x71, InterruptRoutineAddress(Irq9Inner));
    SetIntVector(0x75, InterruptRoutineAddress(Irq13Outer));
    g_machine->set_test_irq(13, true);
    PortRead(0x80);
}
void NestedEachEndingWhatItOwes() { NestedUnderSpecialFullyNestedMode(false, true); }
void NestedInnerEndsTheMaster() { NestedUnderSpecialFullyNestedMode(true, true); }
void NestedOuterForgetsTheMaster() { NestedUnderSpecialFullyNestedMode(false, false); }

struct RuleCase {
    const char* name;
    void (*broken)();
    Rule rule;  // the rule that must fire first and once; count_ for none
    const char* says;
    int total;  // findings in all
};

TEST(Checker, InterruptRulesFireOnceOnTheBrokenSequenceAndNeverOnTheGoodOne) {
    const RuleCase cases[] = {
        {"a routine that ends its interrupt", GoodRoutine, Rule::count_, "", 0},
        {"a routine that returns without an end of interrupt", NoEoi, Rule::missing_eoi,
         "missing_eoi the routine of interrupt 0d returned with pic.master IR5 in service", 1},
        {"a routine that sends one too many", TwoEois, Rule::extra_eoi,
         "extra_eoi an end of interrupt to pic.master with nothing in service: out 0020 20", 1},
        {"IRQ 10 ended at both controllers", SlaveGood, Rule::count_, "", 0},
        {"IRQ 10 ended at the master alone", SlaveMasterOnly, Rule::missing_eoi,
         "missing_eoi the routine of interrupt 72 returned with pic.slave IR2 in service", 1},
        {"IRQ 10 ended at the slave alone", SlaveSlaveOnly, Rule::missing_eoi,
         "missing_eoi the routine of interrupt 72 returned with pic.master IR2 in service", 1},
        {"IRQ 10 ended twice at the slave", SlaveOneTooMany, Rule::extra_eoi,
         "extra_eoi an end of interrupt to pic.slave with nothing in service: out 00a0 20", 1},
        {"IRQ 9 nested in IRQ 13, special fully nested", NestedEachEndingWhatItOwes, Rule::count_, "", 0},
        {"the same, the inner routine ending the master too", NestedInnerEndsTheMaster, Rule::extra_eoi,
         "extra_eoi an end of interrupt to pic.master with nothing in service: out 0020 20", 1},
        {"the same, the outer routine leaving the master", NestedOuterForgetsTheMaster, Rule::missing_eoi,
         "missing_eoi the routine of interrupt 75 returned with pic.master IR2 in service", 1},
        // Taken as a bare IRET, which ends nothing either.
        {"a vector that holds no handler", VectorIntoNothing, Rule::bad_vector,
         "bad_vector interrupt 0d through vector 1234:5678, where no handler is", 2},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine tm;
        g_machine = &tm.machine();
        c.broken();
        const sim::Checker& checker = tm.machine().checker();
        if (c.rule == Rule::count_) {
            EXPECT_EQ(checker.total(), 0u);
            continue;
        }
        EXPECT_EQ(checker.count(c.rule), 1u);
        EXPECT_EQ(checker.total(), static_cast<uint64_t>(c.total));
        ASSERT_FALSE(checker.findings().empty());
        const sim::Finding& f = checker.findings()[0];
        EXPECT_EQ(std::string(sim::rule_name(f.rule)) + " " + f.what, c.says);
        EXPECT_GT(f.time, 0);
    }
}

// Under special fully nested mode the slave's higher line interrupts the
// routine of its lower one, and each routine owes the master its end of
// interrupt only as the last one out.
TEST(Checker, SpecialFullyNestedModeNestsTheSlavesRoutines) {
    TestMachine tm;
    g_machine = &tm.machine();
    NestedEachEndingWhatItOwes();
    EXPECT_TRUE(g_nested);
    EXPECT_EQ(tm.machine().checker().total(), 0u);
    PortWrite(kSlaveCommand, 0x0B);
    EXPECT_EQ(PortRead(kSlaveCommand), 0x00);
    PortWrite(kMasterCommand, 0x0B);
    EXPECT_EQ(PortRead(kMasterCommand), 0x00);
}

// The report names what the run left changed; what it put back is no finding.
TEST(Checker, StateLeftChangedAtTheEndIsNamedInTheReport) {
    TempDir dir;
    sim::MachineConfig config;
    config.report = dir.path() + "/report.txt";
    {
        TestMachine tm(config);
        const FarAddress old = GetIntVector(0x0D);
        SetIntVector(0x0D, FarAddress{0x1000, 0x0100});
        SetIntVector(0x0E, FarAddress{0x1000, 0x0110});
        SetIntVector(0x0E, GetIntVector(0x0F));  // another vector's handler: still not what it was
        SetIntVector(0x0D, old);                 // put back
        PortWrite(kMasterMask, 0x98);            // was b8
        PortWrite(0x0A, 0x01);                   // DMA channel 1 unmasked and left so
        std::string error;
        ASSERT_TRUE(tm.machine().shutdown(error)) << error;
    }
    const auto report = ReadReport(config.report);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(ReportLine(*report, "check.close_not_restored"), std::make_pair(0u, 3u));
    std::vector<std::string> findings = ReadFindings(config.report);
    ASSERT_EQ(findings.size(), 3u);
    for (std::string& line : findings) line = line.substr(line.find(' ') + 1);  // without the time
    EXPECT_EQ(findings, (std::vector<std::string>{
                            "close_not_restored pic.master.imr was b8 before the run and is 98 at its end",
                            "close_not_restored dma.ch1.mask was 01 before the run and is 00 at its end",
                            "close_not_restored ivt.0e was f0001070 before the run and is f0001078 at its end",
                        }));
}

// The close is judged for the lines the program changed: IRQ 1, unmasked
// at power-on and never touched, reaches the BIOS's handler, which masks it;
// that is the unexpected interrupt's finding, not one of the close.
TEST(Checker, ALineOnlyTheBiosMaskedIsNoFindingOfTheClose) {
    TempDir dir;
    sim::MachineConfig config;
    config.report = dir.path() + "/report.txt";
    {
        TestMachine tm(config);
        ASSERT_EQ(PortRead(kMasterMask) & 0x02, 0) << "IRQ 1 unmasked at power-on";
        tm.machine().set_test_irq(1, true);
        PortRead(0x80);
        tm.machine().set_test_irq(1, false);
        EXPECT_EQ(PortRead(kMasterMask) & 0x02, 0x02) << "masked by the BIOS";
        std::string error;
        ASSERT_TRUE(tm.machine().shutdown(error)) << error;
    }
    std::vector<std::string> findings = ReadFindings(config.report);
    for (std::string& line : findings) line = line.substr(line.find(' ') + 1);
    EXPECT_EQ(findings, (std::vector<std::string>{
                            "unexpected_irq IRQ 1 reached the BIOS's handler (vector 09), which masked it",
                        }));
}

// --- Late fills ------------------------------------------------------------------

// The driver plays 22050 Hz 8-bit mono: a half every 125 ms. After the first
// interrupt the first half is free and the DMA plays the second.
struct Fill {
    const char* name;
    size_t offset;  // into the block
    size_t length;
    const char* says;  // "" for no finding
};

TEST(Checker, AFillIntoTheHalfBeingPlayedIsALateFill) {
    const Fill fills[] = {
        {"the half handed out", 0, kHalfBlockBytes, ""},
        {"the half being played", kHalfBlockBytes, kHalfBlockBytes,
         "bytes 0ac4-1587 of the DMA block written while it plays 0ac4-1587 and the DMA reads 0ac4"},
        {"one byte past the free half", 100, kHalfBlockBytes,
         "bytes 0064-0b27 of the DMA block written while it plays 0ac4-1587 and the DMA reads 0ac4"},
    };
    // With a trace the machine compares all its storage and writes what
    // changed; without, only the DMA block: the findings are the same.
    for (const bool traced : {true, false})
        for (const Fill& f : fills) {
            SCOPED_TRACE(std::string(f.name) + (traced ? ", traced" : ", untraced"));
            ResetDriver();
            SettingsDir settings(DefaultIni());
            TestMachine tm;
            tm.machine().trace().capture_in_memory(traced);
            ASSERT_EQ(OpenDriver(), 0);
            ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
            uint8_t* half = nullptr;
            while (!(half = TakeFreeBuffer())) EnableInterruptsAndWait();
            ASSERT_EQ(half, DriverState.DmaBlock);
            std::memset(DriverState.DmaBlock + f.offset, 0x11, f.length);
            MonotonicMillis();  // the next operation: the machine looks
            const sim::Checker& checker = tm.machine().checker();
            if (*f.says == 0) {
                EXPECT_EQ(checker.total(), 0u);
            } else {
                ASSERT_EQ(checker.count(Rule::late_fill), 1u);
                EXPECT_EQ(checker.findings()[0].what, f.says);
            }
            StopDigitalAudio();
            CloseDriver();
        }
}

// --- strict --------------------------------------------------------------------------

TEST(Checker, StrictStopsTheMachineAtTheFirstFinding) {
    GTEST_FLAG_SET(death_test_style, "fast");
    sim::MachineConfig config;
    config.check = sim::CheckMode::strict;
    EXPECT_EXIT(
        {
            TestMachine tm(config);
            g_machine = &tm.machine();
            NoEoi();
            std::exit(0);
        },
        testing::ExitedWithCode(3),
        "^tvplay: machine stopped: check missing_eoi: the routine of interrupt 0d returned with pic.master IR5 "
        "in service at [0-9]+ ns; last port access: in 0080 00\n$");
    // Off notes nothing.
    config.check = sim::CheckMode::off;
    TestMachine tm(config);
    g_machine = &tm.machine();
    NoEoi();
    EXPECT_EQ(tm.machine().checker().total(), 0u);
}

}  // namespace
}  // namespace tvtest

namespace tvtest {
namespace {

// --- DMA programming -------------------------------------------------------------
// The first 8237 at 00h-0Fh: channel 1's address at 02h, count at 03h, single
// mask at 0Ah (bit 2 sets), mode at 0Bh, flip-flop clear at 0Ch.

void ClearThenProgramMasked() {
    PortWrite(0x0A, 0x05);
    PortWrite(0x0C, 0x00);
    for (uint16_t port : {0x02, 0x02, 0x03, 0x03}) PortWrite(port, 0x10);
    PortWrite(0x0B, 0x59);
    PortWrite(0x0A, 0x01);
}
void AddressWhileUnmasked() {
    PortWrite(0x0C, 0x00);
    PortWrite(0x0A, 0x01);
    PortWrite(0x02, 0x00);
}
void ModeWhileUnmasked() {
    PortWrite(0x0A, 0x01);
    PortWrite(0x0B, 0x59);
}
void NeverCleared() {
    PortWrite(0x0A, 0x05);
    PortWrite(0x02, 0x00);
}
void BegunAtTheHighByte() {
    PortWrite(0x0A, 0x05);
    PortWrite(0x0C, 0x00);
    PortWrite(0x02, 0x00);  // one byte only: the flip-flop is left high
    PortWrite(0x03, 0xFF);  // the count's low byte lands in its high byte
}

TEST(Checker, DmaRulesFireOnTheBrokenProgrammingAndNotOnTheCareful) {
    const RuleCase cases[] = {
        {"masked, flip-flop cleared", ClearThenProgramMasked, Rule::count_, "", 0},
        {"address of a running channel", AddressWhileUnmasked, Rule::dma_program_unmasked,
         "dma_program_unmasked channel 1 programmed while unmasked: out 0002 00", 1},
        {"mode of a running channel", ModeWhileUnmasked, Rule::dma_program_unmasked,
         "dma_program_unmasked channel 1 programmed while unmasked: out 000b 59", 1},
        {"no clear since power-on", NeverCleared, Rule::dma_flip_flop,
         "dma_flip_flop a 16-bit register of channel 1 without a clear of the flip-flop: out 0002 00", 1},
        {"a register begun at the high byte", BegunAtTheHighByte, Rule::dma_flip_flop,
         "dma_flip_flop a 16-bit register of channel 1 begun at its high byte: out 0003 ff", 1},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine tm;
        c.broken();
        const sim::Checker& checker = tm.machine().checker();
        EXPECT_EQ(checker.total(), static_cast<uint64_t>(c.total));
        if (c.rule == Rule::count_) continue;
        EXPECT_EQ(checker.count(c.rule), 1u);
        ASSERT_FALSE(checker.findings().empty());
        const sim::Finding& f = checker.findings()[0];
        EXPECT_EQ(std::string(sim::rule_name(f.rule)) + " " + f.what, c.says);
    }
}

// A block without auto-initialise ends at terminal count and the channel
// masks itself; a codec that goes on playing finds no cycle.
TEST(Checker, ABlockEndingWithoutAutoInitialiseWhileTheCodecPlays) {
    for (const uint8_t mode : {0x59, 0x49}) {  // single, read, channel 1; with and without auto-initialise
        SCOPED_TRACE(mode);
        TestMachine tm;
        tm.machine().run_for(1'000'000);  // past the codec's INIT
        PortWrite(0x534, 0x48);
        PortWrite(0x535, 0x0B);  // 44100 Hz, 8-bit mono
        PortWrite(0x534, 0x49);
        PortWrite(0x535, 0x04);  // single DMA channel, no autocalibration
        PortWrite(0x334, 6);
        PortWrite(0x335, 0x9D);  // board register 6: DMA 1, IRQ 7, routing on
        const PhysAddress a = PhysicalAddress(DmaBuffer);
        PortWrite(0x0A, 0x05);
        PortWrite(0x0B, mode);
        PortWrite(0x83, a.page);
        PortWrite(0x0C, 0);
        PortWrite(0x02, a.low & 0xFF);
        PortWrite(0x02, a.low >> 8);
        PortWrite(0x03, 15);  // 16 bytes
        PortWrite(0x03, 0);
        PortWrite(0x0A, 0x01);
        PortWrite(0x534, 0x09);
        PortWrite(0x535, 0x01);           // PEN
        tm.machine().run_for(2'000'000);  // 88 frames at 44100 Hz, the block is 16
        const sim::Checker& checker = tm.machine().checker();
        EXPECT_EQ(checker.count(Rule::dma_terminal_count), mode == 0x49 ? 1u : 0u);
        // Each frame after the block's end asks for its byte in vain: 88 - 16.
        EXPECT_EQ(checker.count(Rule::underrun), mode == 0x49 ? 88u - 16u : 0u);
        if (mode == 0x49) {
            EXPECT_EQ(checker.findings()[0].what, "the codec asked channel 1 for a byte and no DMA cycle came");
            EXPECT_EQ(checker.findings()[1].what,
                      "channel 1 ended its block without auto-initialise; the codec asks on");
        }
    }
}

// --- The second 8237 ------------------------------------------------------------

// Its registers at the even ports C0h-DEh: channel 5's address at C4h, the
// flip-flop clear at D8h, the single mask at D4h, the status at D0h; channel
// 5's page at 8Bh. The BIOS leaves channel 4 in cascade mode, unmasked.
TEST(SecondDmaController, AnswersAtItsPortsAsOnThePcAt) {
    TestMachine tm;
    PortWrite(0xD4, 0x05);  // mask channel 5
    PortWrite(0xD8, 0x00);
    PortWrite(0xC4, 0x34);
    PortWrite(0xC4, 0x12);
    PortWrite(0xC6, 0xFF);
    PortWrite(0xC6, 0x07);
    PortWrite(0x8B, 0x05);
    PortWrite(0xD8, 0x00);
    EXPECT_EQ(PortRead(0xC4), 0x34);
    EXPECT_EQ(PortRead(0xC4), 0x12);
    EXPECT_EQ(PortRead(0xC6), 0xFF);
    EXPECT_EQ(PortRead(0xC6), 0x07);
    EXPECT_EQ(PortRead(0x8B), 0x05);
    EXPECT_EQ(PortRead(0xD0), 0x00) << "no terminal count, no request";
    EXPECT_EQ(tm.machine().checker().total(), 0u);
    tvtest::Report values;
    for (const auto& [name, value] : tm.machine().snapshot()) values[name] = {0, value};
    EXPECT_EQ(ReportLine(values, "dma.ch4.mode").second, 0xC0u);
    EXPECT_EQ(ReportLine(values, "dma.ch4.mask").second, 0u);
    EXPECT_EQ(ReportLine(values, "dma.ch5.mask").second, 1u);
    EXPECT_EQ(ReportLine(values, "dma.ch5.base_address").second, 0x1234u);
    EXPECT_EQ(ReportLine(values, "dma.ch5.base_count").second, 0x07FFu);
    EXPECT_EQ(ReportLine(values, "dma.ch5.page").second, 0x05u);
}

// Channel 4 carries the first controller's requests: masked, or with the
// second controller disabled or cleared, every 8-bit transfer stops, and the
// codec underruns instead (50 ms at 22050 Hz are 1102 frames).
TEST(SecondDmaController, ChannelFourGatesEveryTransferOfTheFirst) {
    struct Case {
        const char* name;
        uint16_t port;
        uint8_t value;
        bool moves;
    };
    const Case cases[] = {
        {"channel 5 masked", 0xD4, 0x05, true},
        {"channel 4 masked", 0xD4, 0x04, false},
        {"second controller disabled", 0xD0, 0x04, false},
        {"second controller's master clear", 0xDA, 0x00, false},
    };
    const auto current_count = [] {
        PortWrite(0x0C, 0);
        const uint8_t low = PortRead(0x03);
        return static_cast<uint16_t>(low | PortRead(0x03) << 8);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine tm;
        tm.machine().run_for(1'000'000);  // past the codec's INIT
        PortWrite(0x534, 0x48);
        PortWrite(0x535, 0x07);  // 22050 Hz, 8-bit mono
        PortWrite(0x534, 0x49);
        PortWrite(0x535, 0x04);  // single DMA channel, no autocalibration
        PortWrite(0x334, 6);
        PortWrite(0x335, 0x9D);  // board register 6: DMA 1, IRQ 7, routing on
        const PhysAddress a = PhysicalAddress(DmaBuffer);
        PortWrite(0x0A, 0x05);
        PortWrite(0x0B, 0x59);  // single, read, auto-initialise, channel 1
        PortWrite(0x83, a.page);
        PortWrite(0x0C, 0);
        PortWrite(0x02, a.low & 0xFF);
        PortWrite(0x02, a.low >> 8);
        PortWrite(0x03, 0xFF);
        PortWrite(0x03, 0xFF);
        PortWrite(0x0A, 0x01);
        PortWrite(0x534, 0x09);
        PortWrite(0x535, 0x01);  // PEN
        tm.machine().run_for(10'000'000);
        PortWrite(c.port, c.value);
        const uint16_t before = current_count();
        const uint64_t underruns = tm.machine().board().codec().counters().underruns;
        tm.machine().run_for(50'000'000);
        const int moved = before - current_count();
        const uint64_t missed = tm.machine().board().codec().counters().underruns - underruns;
        if (c.moves) {
            EXPECT_NEAR(moved, 1102, 1);
            EXPECT_EQ(missed, 0u);
        } else {
            EXPECT_EQ(moved, 0);
            EXPECT_NEAR(static_cast<double>(missed), 1102, 1);
        }
    }
}

}  // namespace
}  // namespace tvtest

namespace tvtest {
namespace {

// --- The codec -------------------------------------------------------------------
// Datasheet values: the index register at WavePort+0 (534h) holds INIT (80h,
// read only) and MCE (40h) above the register number; data at 535h.
// Register 8 (clock and data format) takes writes only with MCE; register 9
// (interface configuration) keeps SDC (04h) and ACAL (08h) without MCE while
// PEN (01h) always lands; ACI is bit 5 (20h) of register 11.

// The program finds INIT long over; a reset of the codec brings it back.
void IntoInit() {
    sim::Machine* m = hw::BoundMachine();
    m->board().codec().reset();
}

void Select(uint8_t index) { PortWrite(0x534, index); }
void Data(uint8_t value) { PortWrite(0x535, value); }

void FormatWithMce() {
    Select(0x48);
    Data(0x5C);
}
void FormatWithoutMce() {
    Select(0x08);
    Data(0x5C);
}
void SameFormatWithoutMce() {
    Select(0x08);
    Data(0x00);
}  // what it holds: nothing refused
void EnablesOnlyWithoutMce() {
    Select(0x09);
    Data(0x09);
}  // PEN, ACAL as it is
void ProtectedBitsWithoutMce() {
    Select(0x09);
    Data(0x05);
}  // SDC set, ACAL cleared: refused
void WriteDuringInit() {
    IntoInit();
    Select(0x48);
}
void PollIndexDuringInit() {
    IntoInit();
    while (PortRead(0x534) & 0x80) {}
}
void EnableInMce() {
    Select(0x49);
    Data(0x01);
}
// Power-on leaves MCE set and ACAL on: clearing MCE starts autocalibration.
void MceAgainDuringCalibration() {
    Select(0x00);
    Select(0x40);
}
void MceAgainAfterCalibration() {
    Select(0x0B);
    while (PortRead(0x535) & 0x20) {}
    Select(0x40);
}

TEST(Checker, CodecRulesFireOnTheBrokenSequenceAndNotOnTheCareful) {
    const RuleCase cases[] = {
        {"format with MCE", FormatWithMce, Rule::count_, "", 0},
        {"the format it already has, without MCE", SameFormatWithoutMce, Rule::count_, "", 0},
        {"the enables alone, without MCE", EnablesOnlyWithoutMce, Rule::count_, "", 0},
        {"polling INIT at the index", PollIndexDuringInit, Rule::count_, "", 0},
        {"MCE set again once ACI has cleared", MceAgainAfterCalibration, Rule::count_, "", 0},
        {"format without MCE", FormatWithoutMce, Rule::codec_mce_write,
         "codec_mce_write a mode-change register written without MCE, ignored: out 0535 5c", 1},
        {"SDC and ACAL without MCE", ProtectedBitsWithoutMce, Rule::codec_mce_write,
         "codec_mce_write a mode-change register written without MCE, ignored: out 0535 05", 1},
        {"a write during INIT", WriteDuringInit, Rule::codec_init_access,
         "codec_init_access a codec access while INIT reads set, ignored: out 0534 48", 1},
        {"PEN with MCE set", EnableInMce, Rule::codec_enable_in_mce,
         "codec_enable_in_mce playback or capture enabled while MCE is set: out 0535 01", 1},
        {"MCE set while calibrating", MceAgainDuringCalibration, Rule::codec_calibration,
         "codec_calibration MCE changed while autocalibration runs: out 0534 40", 1},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine tm;
        c.broken();
        const sim::Checker& checker = tm.machine().checker();
        EXPECT_EQ(checker.total(), static_cast<uint64_t>(c.total));
        if (c.rule == Rule::count_) continue;
        EXPECT_EQ(checker.count(c.rule), 1u);
        ASSERT_FALSE(checker.findings().empty());
        const sim::Finding& f = checker.findings()[0];
        EXPECT_EQ(std::string(sim::rule_name(f.rule)) + " " + f.what, c.says);
    }
}

}  // namespace
}  // namespace tvtest

namespace tvtest {
namespace {

// --- The program under strict ----------------------------------------------------

TEST(CheckerProgram, StrictLetsACleanRunEndNormally) {
    PlayerRun run;
    run.machine({{"Check", "strict"}});
    const std::string data = SampleData(48000 * 4 / 4);  // 0.25 s of 48000 Hz 16-bit stereo
    run.write("fast.wav", WaveFile(48000, 16, 2, data));
    const ProgramResult result = run.run({"fast.wav"}, "pp");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(ReadFindings(run.dir() + "/report.txt"), std::vector<std::string>{});
    EXPECT_EQ(CheckPlays(run.output().data, 0x00, data, 2), "");
}

// A board routed by its jumpers to channel 0 while the settings say 1: the
// driver programs channel 1, and the codec's first request finds nothing.
TEST(CheckerProgram, StrictStopsAtTheFirstFindingWithStatus3) {
    PlayerRun run;
    run.machine({{"BoardClass", "2"}, {"WaveIrq", "5"}, {"Dma", "0"}, {"Check", "strict"}});
    run.settings("Product=Tonevale\nPort=330\nWavePort=534\nIRQ=5\nSBIRQ=9\nDMA=1\n");
    run.write("a.wav", WaveFile(22050, 8, 1, SampleData(1000)));
    const ProgramResult result = run.run({"a.wav"}, "p");
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        result.err,
        "tvplay: machine stopped: check underrun: the codec asked channel 0 for a byte and no DMA cycle came "
        "at [0-9]+ ns; last port access: out 0535 01\n"))
        << result.err;
    const std::vector<std::string> findings = ReadFindings(run.dir() + "/report.txt");
    ASSERT_EQ(findings.size(), 1u) << "the report is written, with the one finding";
    EXPECT_NE(findings[0].find(" underrun the codec asked channel 0"), std::string::npos) << findings[0];
}

// The checker runs wherever its findings show: the misrouted board's first
// one is in the report, in a trace without a report, and in a strict stop
// without a report. The sound is the same whether it runs or not.
TEST(CheckerProgram, AFindingShowsWhereverTheRunAsksForOne) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> lines;
        bool report;
        const char* file;  // where the finding shows, "" for stderr
        const char* says;
        int status;
    };
    const char* const kFinding = "underrun the codec asked channel 0 for a byte and no DMA cycle came";
    const Case cases[] = {
        {"a report", {}, true, "report.txt", kFinding, 0},
        {"a trace", {{"Trace", "run.trace"}}, false, "run.trace", " check underrun\n", 0},
        {"strict", {{"Check", "strict"}}, false, "", "check underrun: the codec asked channel 0", 3},
        {"nothing that shows it", {}, false, nullptr, nullptr, 0},
    };
    const std::string data = SampleData(1000);
    std::optional<WaveContents> sound;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerRun run;
        std::vector<std::pair<std::string, std::string>> lines = {{"BoardClass", "2"}, {"WaveIrq", "5"}, {"Dma", "0"}};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        run.machine(lines);
        if (!c.report) run.leave_out_report();
        run.settings("Product=Tonevale\nPort=330\nWavePort=534\nIRQ=5\nSBIRQ=9\nDMA=1\n");
        run.write("a.wav", WaveFile(22050, 8, 1, data));
        const ProgramResult result = run.run({"a.wav"}, "p");
        EXPECT_EQ(result.exit_status, c.status) << result.err;
        EXPECT_EQ(std::filesystem::exists(run.dir() + "/report.txt"), c.report);
        if (c.says) {
            const std::string shown = *c.file ? ReadWholeFile(run.dir() + "/" + c.file) : result.err;
            EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        }
        if (c.status != 0) continue;
        if (!sound) sound = run.output();
        EXPECT_EQ(run.output().data, sound->data);
    }
}

}  // namespace
}  // namespace tvtest
