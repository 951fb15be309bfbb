// Where a real PC/AT hangs, loses a request or nests routines, the machine
// does the same: driven through hw.h and the ports, one fresh machine a test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/hw.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace tvtest {
namespace {

constexpr uint16_t kMasterCommand = 0x20, kMasterMask = 0x21;

void UnmaskMaster(uint8_t bits) { PortWrite(kMasterMask, PortRead(kMasterMask) & ~bits); }

// --- HLT that never ends ---------------------------------------------------------

sim::Machine* g_machine = nullptr;

void HaltingRoutine() { WaitForInterrupt(); }
void StiHaltingRoutine() { EnableInterruptsAndWait(); }

struct HangCase {
    const char* name;
    void (*run)();
    const char* line;  // what standard error must say
};

void HaltWithInterruptsDisabled() {
    UnmaskMaster(0x20);
    DisableInterrupts();
    WaitForInterrupt();
}

void RaiseIrq5Into(InterruptRoutine routine) {
    SetIntVector(0x0D, InterruptRoutineAddress(routine));
    UnmaskMaster(0x20);
    g_machine->set_test_irq(5, true);
    PortRead(0x80);
}

void HaltInsideARoutine() { RaiseIrq5Into(HaltingRoutine); }
void StiHaltInsideARoutine() { RaiseIrq5Into(StiHaltingRoutine); }

// The machine stops with status 3 and one line, the time and the last port
// access in it, and leaves its report behind.
TEST(HangingHalt, StopsTheMachineWithItsTimeAndLastAccess) {
    // Forked, not re-run: the child writes its report where the parent looks.
    GTEST_FLAG_SET(death_test_style, "fast");
    const HangCase cases[] = {
        {"HLT after CLI", HaltWithInterruptsDisabled,
         "^tvplay: machine stopped: the CPU halted with interrupts disabled at [0-9]+ ns; "
         "last port access: out 0021 98\n$"},
        // The routine's entry cleared IF.
        {"HLT in a routine", HaltInsideARoutine,
         "^tvplay: machine stopped: the CPU halted with interrupts disabled at [0-9]+ ns; "
         "last port access: in 0080 00\n$"},
        // IRQ 5 in service holds its own line and those below it; no timer runs
        // on tvplay's machine, and nothing else can come.
        {"STI HLT in a routine", StiHaltInsideARoutine,
         "^tvplay: machine stopped: the CPU halted inside an interrupt routine and no interrupt came for 2 s "
         "at 2000[0-9]{6} ns; last port access: in 0080 00\n$"},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string report = dir.path() + "/report.txt";
        sim::MachineConfig config;
        config.report = report;
        EXPECT_EXIT(
            {
                TestMachine tm(config);
                g_machine = &tm.machine();
                c.run();
                std::exit(0);  // not reached: the halt must not return
            },
            testing::ExitedWithCode(3), c.line);
        const auto lines = ReadReport(report);
        ASSERT_TRUE(lines.has_value()) << "the report is written before the machine stops";
        EXPECT_EQ(ReportLine(*lines, "pic.master.imr").second, 0x98u);
    }
}

// --- HLT inside a routine that an interrupt ends ---------------------------------

bool g_eoi_first = false;
void Irq7HaltingRoutine() {
    if (g_eoi_first) PortWrite(kMasterCommand, 0x20);
    EnableInterruptsAndWait();
    if (!g_eoi_first) PortWrite(kMasterCommand, 0x20);
}

// With interrupts enabled a routine's HLT waits for the next request that the
// master lets through: the timer's (mode 3, full count: OUT rises again 65536
// clocks of 1.193182 MHz, 54.9 ms, after the count) is one after the IRQ 7
// routine's end of interrupt, and one before it too, IR0 being above IR7.
// The BIOS's handler serves the tick and the routine goes on after its HLT.
TEST(HangingHalt, InsideARoutineEndsWithTheNextInterruptLetThrough) {
    struct Case {
        bool eoi_first;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {true, {"int 0f", "out 0020 20", "sti", "hlt", "int 08", "out 0020 20", "iret", "iret"}},
        {false, {"int 0f", "sti", "hlt", "int 08", "out 0020 20", "iret", "out 0020 20", "iret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eoi_first ? "end of interrupt before the HLT" : "end of interrupt after it");
        TestMachine tm;
        g_eoi_first = c.eoi_first;
        SetIntVector(0x0F, InterruptRoutineAddress(Irq7HaltingRoutine));
        PortWrite(0x43, 0x36);  // channel 0, both bytes, mode 3
        PortWrite(0x40, 0x00);
        PortWrite(0x40, 0x00);
        const sim::Nanos counting = tm.machine().now();
        UnmaskMaster(0x80);
        tm.clear_trace();
        tm.machine().set_test_irq(7, true);
        PortRead(0x80);
        std::vector<std::string> lines = tm.trace_lines();
        ASSERT_FALSE(lines.empty());
        lines.erase(lines.begin());  // the IN that let the request in
        EXPECT_EQ(lines, c.trace);
        EXPECT_GE(tm.machine().now() - counting, 54'900'000);
        EXPECT_LT(tm.machine().now() - counting, 55'000'000);
    }
}

// --- Requests withdrawn before the CPU could take them ---------------------------

int g_entries = 0;
void CountingRoutine() {
    ++g_entries;
    PortWrite(kMasterCommand, 0x20);
}

TEST(WithdrawnRequest, FallingWhileInterruptsAreDisabledGivesNoInterrupt) {
    TestMachine tm;
    g_entries = 0;
    SetIntVector(0x0D, InterruptRoutineAddress(CountingRoutine));
    UnmaskMaster(0x20);
    DisableInterrupts();
    tm.machine().set_test_irq(5, true);
    PortRead(0x80);
    tm.machine().set_test_irq(5, false);  // e.g. the driver acknowledged the device by polling
    tm.clear_trace();
    EnableInterrupts();
    PortRead(0x80);
    EXPECT_EQ(tm.trace_lines(), (std::vector<std::string>{"sti", "in 0080 00"}));
    EXPECT_EQ(g_entries, 0);
    for (const auto& [name, value] : tm.machine().snapshot())
        if (name == "pic.spurious") {
            EXPECT_EQ(value, 0u);
        }
}

// --- Nesting ----------------------------------------------------------------------

std::vector<std::string> g_order;

void Irq3Routine() {
    g_order.push_back("3");
    g_machine->set_test_irq(3, false);
    PortWrite(kMasterCommand, 0x20);
}
void Irq6Routine() {
    g_order.push_back("6");
    g_machine->set_test_irq(6, false);
    PortWrite(kMasterCommand, 0x20);
}
// Enables interrupts at once, as a routine that wants to be interruptible does.
void Irq5Routine() {
    g_order.push_back("5 in");
    EnableInterrupts();
    g_machine->set_test_irq(6, true);  // lower than 5: waits for 5's end of interrupt
    PortRead(0x80);
    g_order.push_back("6 raised");
    g_machine->set_test_irq(3, true);  // higher than 5: interrupts the routine
    PortRead(0x80);
    g_order.push_back("3 raised");
    g_machine->set_test_irq(5, false);
    PortWrite(kMasterCommand, 0x20);  // 5 ends: now 6 gets in, still inside this routine
    g_order.push_back("5 out");
    DisableInterrupts();
}

TEST(Nesting, AfterStiTheInServicePriorityDecidesWhatInterruptsTheRoutine) {
    TestMachine tm;
    g_machine = &tm.machine();
    g_order.clear();
    SetIntVector(0x0B, InterruptRoutineAddress(Irq3Routine));
    SetIntVector(0x0D, InterruptRoutineAddress(Irq5Routine));
    SetIntVector(0x0E, InterruptRoutineAddress(Irq6Routine));
    UnmaskMaster(0x68);
    tm.machine().set_test_irq(5, true);
    PortRead(0x80);
    EXPECT_EQ(g_order, (std::vector<std::string>{"5 in", "6 raised", "3", "3 raised", "6", "5 out"}));
    EXPECT_TRUE(tm.machine().cpu().interrupt_flag()) << "the outer IRET restores the main line's flag";
    EXPECT_FALSE(tm.machine().cpu().in_routine());
    EXPECT_EQ(tm.machine().checker().total(), 0u);
}

// --- The codec's INIT ------------------------------------------------------------

constexpr uint16_t kCodecIndex = 0x534, kCodecData = 0x535;

// The codec stays in INIT for 5 ms after its reset. The machine's power-on
// reset lies the BIOS's boot before the program starts, so the program finds
// it long over; a reset during the run shows it, and what the chip ignores
// then stays ignored once INIT ends.
TEST(CodecInit, LastsFiveMillisecondsAfterAResetAndIgnoresWhatComesMeanwhile) {
    TestMachine tm;
    sim::Machine& m = tm.machine();
    EXPECT_EQ(PortRead(kCodecIndex), 0x40) << "INIT is over when the program starts";
    m.board().codec().reset();
    const sim::Nanos reset_at = m.now();
    EXPECT_EQ(PortRead(kCodecIndex), 0x80);
    PortWrite(kCodecIndex, 0x06);  // ignored: the selection stays register 0, MCE stays set
    PortWrite(kCodecData, 0x3F);   // ignored: register 0 keeps 00h
    EXPECT_EQ(PortRead(kCodecData), 0x80);
    m.run_for(reset_at + 4'999'999 - m.now());
    EXPECT_EQ(PortRead(kCodecIndex) & 0x80, 0x80) << "still in INIT just before 5 ms";
    m.run_for(reset_at + 5'000'000 - m.now());
    EXPECT_EQ(PortRead(kCodecIndex), 0x40);
    EXPECT_EQ(PortRead(kCodecData), 0x00);
    PortWrite(kCodecIndex, 0x46);
    EXPECT_EQ(PortRead(kCodecData), 0x80) << "register 6, muted as after reset";
    // Reads of the index while INIT is set are the poll a driver must make; the
    // two writes and the data read are findings.
    EXPECT_EQ(m.checker().count(sim::Rule::codec_init_access), 3u);
}

}  // namespace
}  // namespace tvtest
