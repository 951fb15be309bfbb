// The wave interrupt and the one-slot handoff, on the simulated PICs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "tests/support/driver_reset.h"
#include "tests/support/test_machine.h"

namespace {

using tvtest::ReportValue;
using tvtest::SettingsDir;
using tvtest::TestMachine;
using Lines = std::vector<std::string>;

constexpr sim::Nanos kMs = 1'000'000;

struct Line {
    int irq;
    const char* product;
    sim::BoardFamily family;
};

// The machine and settings for a wave IRQ; the alt family is the one that can route 15.
class Board {
public:
    explicit Board(Line line, int spurious = 0) : machine_(Config(line, spurious)), dir_(Ini(line)) {}
    TestMachine& operator*() { return machine_; }
    TestMachine* operator->() { return &machine_; }

    static sim::MachineConfig Config(Line line, int spurious) {
        sim::MachineConfig config;
        config.family = line.family;
        config.spurious_irq = spurious;
        return config;
    }
    static std::string Ini(Line line) {
        std::string ini = tvtest::DefaultIni(line.product);
        ini.replace(ini.find("SBIRQ=7"), 7, "SBIRQ=" + std::to_string(line.irq));
        return ini;
    }

private:
    TestMachine machine_;
    SettingsDir dir_;
};

const Line kLine7{7, "Tonevale", sim::BoardFamily::standard};
const Line kLine15{15, "Koralix", sim::BoardFamily::alt};

size_t Interrupts(const TestMachine& m) {
    size_t n = 0;
    for (const sim::TraceEvent& e : m.trace())
        if (e.kind == sim::TraceKind::int_enter) ++n;
    return n;
}

// Lets time pass until the trace holds `count` interrupt entries, at most a second.
void RunUntilInterrupts(TestMachine& m, size_t count) {
    for (int ms = 0; ms < 1000 && Interrupts(m) < count; ++ms) m.machine().run_for(kMs);
    ASSERT_EQ(Interrupts(m), count);
}

// Each handler run as "int VV ... iret", reads without their values.
std::vector<Lines> HandlerRuns(const TestMachine& m) {
    std::vector<Lines> runs;
    bool inside = false;
    for (const std::string& line : m.trace_lines()) {
        if (line.rfind("int ", 0) == 0) {
            runs.emplace_back();
            inside = true;
        }
        if (!inside) continue;
        runs.back().push_back(line.rfind("in ", 0) == 0 ? line.substr(0, 7) : line);
        if (line == "iret") inside = false;
    }
    return runs;
}

class WaveInterrupt : public ::testing::Test {
protected:
    void SetUp() override { tvtest::ResetDriver(); }
};

TEST_F(WaveInterrupt, PublishesTheHalvesByTurns) {
    Board m(kLine7);
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
    m->clear_trace();
    uint8_t* const first = DriverState.DmaBlock;
    uint8_t* const second = DriverState.DmaBlock + tvtest::kHalfBlockBytes;
    const struct {
        uint8_t* published;
        uint8_t half_index;
    } expected[] = {{first, 1}, {second, 0}, {first, 1}, {second, 0}};
    size_t n = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(n);
        ASSERT_NO_FATAL_FAILURE(RunUntilInterrupts(*m, ++n));
        EXPECT_EQ(DriverState.HalfIndex.load(), e.half_index);
        EXPECT_EQ(TakeFreeBuffer(), e.published);
        EXPECT_EQ(TakeFreeBuffer(), nullptr) << "a half is handed out once";
    }
}

TEST_F(WaveInterrupt, LateConsumerFindsTheNewestHalf) {
    Board m(kLine7);
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
    m->clear_trace();
    ASSERT_NO_FATAL_FAILURE(RunUntilInterrupts(*m, 3));
    EXPECT_EQ(DriverState.FreeBuffer.load(), DriverState.DmaBlock);
    ASSERT_NO_FATAL_FAILURE(RunUntilInterrupts(*m, 4));
    EXPECT_EQ(DriverState.HalfIndex.load(), 0);
    EXPECT_EQ(TakeFreeBuffer(), DriverState.DmaBlock + tvtest::kHalfBlockBytes);
}

TEST_F(WaveInterrupt, EndsOfInterruptPerLine) {
    struct Case {
        Line line;
        Lines run;
    };
    const Case cases[] = {
        {{5, "Tonevale", sim::BoardFamily::standard}, {"int 0d", "in 0536", "out 0536 00", "out 0020 20", "iret"}},
        {kLine7, {"int 0f", "out 0020 0b", "in 0021", "in 0020", "in 0536", "out 0536 00", "out 0020 20", "iret"}},
        {{9, "Tonevale", sim::BoardFamily::standard},
         {"int 71", "in 0536", "out 0536 00", "out 00a0 20", "out 0020 20", "iret"}},
        {{10, "Tonevale", sim::BoardFamily::standard},
         {"int 72", "in 0536", "out 0536 00", "out 00a0 20", "out 0020 20", "iret"}},
        {kLine15,
         {"int 77", "out 00a0 0b", "in 00a1", "in 00a0", "in 0536", "out 0536 00", "out 00a0 20", "out 0020 20",
          "iret"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.irq);
        tvtest::ResetDriver();
        Board m(c.line);
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(44100, 0, 0, 0), 0);
        m->clear_trace();
        ASSERT_NO_FATAL_FAILURE(RunUntilInterrupts(*m, 2));
        const std::vector<Lines> runs = HandlerRuns(*m);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0], c.run);
        EXPECT_EQ(runs[1], c.run);
        const sim::Snapshot now = m->machine().snapshot();
        EXPECT_EQ(ReportValue(now, "pic.master.isr"), 0u);
        EXPECT_EQ(ReportValue(now, "pic.slave.isr"), 0u);
        EXPECT_EQ(TakeFreeBuffer(), DriverState.DmaBlock + tvtest::kHalfBlockBytes);
    }
}

TEST_F(WaveInterrupt, SpuriousOnSevenChangesNothing) {
    Board m(kLine7, 7);
    ASSERT_EQ(OpenDriver(), 0);
    DriverState.HalfIndex.store(1);
    m->clear_trace();
    m->machine().run_for(35 * kMs);
    const std::vector<Lines> runs = HandlerRuns(*m);
    ASSERT_EQ(runs.size(), 3u);
    for (const Lines& run : runs) EXPECT_EQ(run, (Lines{"int 0f", "out 0020 0b", "in 0021", "in 0020", "iret"}));
    EXPECT_EQ(DriverState.HalfIndex.load(), 1);
    EXPECT_EQ(DriverState.FreeBuffer.load(), nullptr);
    EXPECT_EQ(ReportValue(m->machine().snapshot(), "pic.master.isr"), 0u);
}

TEST_F(WaveInterrupt, SpuriousOnFifteenReleasesTheCascade) {
    Board m(kLine15, 15);
    ASSERT_EQ(OpenDriver(), 0);
    m->clear_trace();
    m->machine().run_for(25 * kMs);
    const std::vector<Lines> runs = HandlerRuns(*m);
    ASSERT_EQ(runs.size(), 2u);
    for (const Lines& run : runs)
        EXPECT_EQ(run, (Lines{"int 77", "out 00a0 0b", "in 00a1", "in 00a0", "out 0020 20", "iret"}));
    EXPECT_EQ(DriverState.HalfIndex.load(), 0);
    EXPECT_EQ(DriverState.FreeBuffer.load(), nullptr);
    const sim::Snapshot now = m->machine().snapshot();
    EXPECT_EQ(ReportValue(now, "pic.master.isr"), 0u) << "the cascade line must not stay in service";
    EXPECT_EQ(ReportValue(now, "pic.slave.isr"), 0u);

    // Slave lines still get through: the wave interrupt itself arrives.
    ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);  // 14.4 ms halves
    m->clear_trace();
    m->machine().run_for(100 * kMs);
    size_t genuine = 0;
    for (const Lines& run : HandlerRuns(*m)) genuine += run.size() == 9;
    EXPECT_GE(genuine, 6u);
}

TEST_F(WaveInterrupt, GenuineInterruptWithoutCodecStatus) {
    Board m({9, "Tonevale", sim::BoardFamily::standard});
    ASSERT_EQ(OpenDriver(), 0);
    DriverState.HalfIndex.store(1);
    m->clear_trace();
    m->machine().set_test_irq(9, true);
    m->machine().run_for(kMs);
    m->machine().set_test_irq(9, false);
    const std::vector<Lines> runs = HandlerRuns(*m);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (Lines{"int 71", "in 0536", "out 00a0 20", "out 0020 20", "iret"}));
    EXPECT_EQ(DriverState.HalfIndex.load(), 1);
    EXPECT_EQ(DriverState.FreeBuffer.load(), nullptr);
    const sim::Snapshot now = m->machine().snapshot();
    EXPECT_EQ(ReportValue(now, "pic.master.isr"), 0u);
    EXPECT_EQ(ReportValue(now, "pic.slave.isr"), 0u);
}

TEST_F(WaveInterrupt, GenuineInterruptOnSevenIsHandled) {
    Board m(kLine7);
    ASSERT_EQ(OpenDriver(), 0);
    m->clear_trace();
    m->machine().set_test_irq(7, true);
    m->machine().run_for(kMs);
    m->machine().set_test_irq(7, false);
    const std::vector<Lines> runs = HandlerRuns(*m);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (Lines{"int 0f", "out 0020 0b", "in 0021", "in 0020", "in 0536", "out 0020 20", "iret"}));
    EXPECT_EQ(ReportValue(m->machine().snapshot(), "pic.master.isr"), 0u);
}

TEST_F(WaveInterrupt, FastConsumerTakesEveryPublication) {
    Board m(kLine7);
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(48000, 1, 1, 0), 0);  // 14.4 ms halves
    m->clear_trace();
    std::vector<uint8_t*> taken;
    while (taken.size() < 60) {
        if (uint8_t* half = TakeFreeBuffer()) taken.push_back(half);
        else MonotonicMillis();  // one bus access: interrupts come in between takes
    }
    EXPECT_EQ(Interrupts(*m), taken.size()) << "every publication was taken, none twice";
    for (size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(taken[i], DriverState.DmaBlock + (i % 2) * tvtest::kHalfBlockBytes) << i;
}

}  // namespace
