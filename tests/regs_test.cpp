// Indirect register access and the mixer levels, read from the port trace.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "tests/support/driver_reset.h"
#include "tests/support/test_machine.h"

namespace {

using tvtest::port_accesses;
using tvtest::TestMachine;
using tvtest::WritesTo;
using Lines = std::vector<std::string>;

constexpr uint16_t kCodecIndex = 0x534;
constexpr uint16_t kCodecData = 0x535;

class Registers : public ::testing::Test {
protected:
    void SetUp() override {
        tvtest::ResetDriver();
        DriverState.BasePort = 0x330;
        DriverState.WavePort = 0x534;
    }
};

// A fresh machine whose codec has finished its initialisation.
class ReadyMachine : public TestMachine {
public:
    explicit ReadyMachine(sim::MachineConfig config = {}) : TestMachine(config) { machine().run_for(1'000'000); }
};

// A codec index value to start from, set by a direct write.
void SetIndex(uint8_t value) { PortWrite(kCodecIndex, value); }

void SetCodecReg(uint8_t index_value, uint8_t data) {
    PortWrite(kCodecIndex, index_value);
    PortWrite(kCodecData, data);
}

TEST_F(Registers, AccessorsFollowTheIndexRule) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::function<uint16_t()> act;  // the accessor's result, 0 for the writes
        Lines accesses;
        uint16_t result;
    };
    const Case cases[] = {
        {"write 9 after MCE",
         [] { SetIndex(0x40); },
         [] {
             CodecRegWrite(9, 0x0C);
             return 0;
         },
         {"in 0534 40", "out 0534 49", "out 0535 0c"},
         0},
        {"read 10 from index 0x49",
         [] {
             SetCodecReg(0x4A, 0x42);
             SetIndex(0x49);
         },
         [] { return CodecRegRead(10); },
         {"in 0534 49", "out 0534 4a", "in 0535 42"},
         0x42},
        {"write 6 without MCE",
         [] { SetIndex(0x0A); },
         [] {
             CodecRegWrite(6, 0x3F);
             return 0;
         },
         {"in 0534 0a", "out 0534 06", "out 0535 3f"},
         0},
        {"register 28 sets bit 4",
         [] { SetIndex(0x40); },
         [] {
             CodecRegWrite(28, 0x50);
             return 0;
         },
         {"in 0534 40", "out 0534 5c", "out 0535 50"},
         0},
        {"bit 4 carried to the next access",
         [] { SetIndex(0x5C); },
         [] {
             CodecRegWrite(8, 0x01);
             return 0;
         },
         {"in 0534 5c", "out 0534 58", "out 0535 01"},
         0},
        {"only the low byte reaches the port",
         [] { SetIndex(0x00); },
         [] {
             CodecRegWrite(0x102, 0x1F3);
             return 0;
         },
         {"in 0534 00", "out 0534 02", "out 0535 f3"},
         0},
        {"board read 6",
         [] { BoardRegWrite(6, 0x9D); },
         [] { return BoardRegRead(6); },
         {"out 0334 06", "in 0335 9d"},
         0x9D},
        {"board write, plain number",
         [] {},
         [] {
             BoardRegWrite(3, 0x120);
             return 0;
         },
         {"out 0334 03", "out 0335 20"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadyMachine m;
        c.setup();
        m.clear_trace();
        EXPECT_EQ(c.act(), c.result);
        EXPECT_EQ(port_accesses(m.trace()), c.accesses);
    }
}

TEST_F(Registers, NothingWaitsForTheInitBit) {
    sim::MachineConfig config;
    config.codec_init_time = sim::Bios::kBootTime + 1'000'000'000;
    TestMachine m(config);
    CodecRegWrite(6, 0x3F);
    EXPECT_EQ(port_accesses(m.trace()), (Lines{"in 0534 80", "out 0534 86", "out 0535 3f"}));
}

TEST_F(Registers, LevelsOnTheScale) {
    struct Case {
        int16_t level;
        uint8_t output;
        uint8_t aux;
        uint8_t gain;
    };
    const Case cases[] = {
        {0, 63, 31, 0},  {2, 62, 31, 0},   {8, 59, 29, 1}, {64, 31, 15, 8}, {96, 15, 7, 12},
        {127, 0, 0, 15}, {128, 63, 31, 0}, {-1, 0, 0, 15}, {255, 0, 0, 15}, {-128, 63, 31, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ReadyMachine m;
        SetIndex(0x00);
        SetCodecReg(0x00, 0xA3);
        SetCodecReg(0x01, 0x05);
        SetIndex(0x00);
        m.clear_trace();
        SetOutputVolume(c.level, 127);
        SetAuxVolume(c.level, 0);
        SetInputGain(c.level, 0);
        const std::vector<uint8_t> expected = {c.output, 0x00, c.aux, 0x1F, uint8_t(0xA0 | c.gain), 0x00};
        EXPECT_EQ(WritesTo(m.trace(), kCodecData), expected);
        EXPECT_EQ(WritesTo(m.trace(), kCodecIndex), (std::vector<uint8_t>{6, 7, 2, 3, 0, 0, 1, 1}));
    }
}

TEST_F(Registers, OutputVolumeUnmutes) {
    ReadyMachine m;
    SetCodecReg(0x06, 0x80 | 0x20);
    SetCodecReg(0x07, 0xBF);
    SetOutputVolume(128, -1);
    EXPECT_EQ(tvtest::CodecReg(m.machine(), 6), 0x3F);
    EXPECT_EQ(tvtest::CodecReg(m.machine(), 7), 0x00);
}

TEST_F(Registers, InputGainKeepsTheUpperBits) {
    ReadyMachine m;
    SetCodecReg(0x00, 0xA3);
    SetCodecReg(0x01, 0x05);
    m.clear_trace();
    SetInputGain(96, 96);
    EXPECT_EQ(port_accesses(m.trace()), (Lines{
                                            "in 0534 01", "out 0534 00", "in 0535 a3",   // read 0
                                            "in 0534 00", "out 0534 00", "out 0535 ac",  // write 0
                                            "in 0534 00", "out 0534 01", "in 0535 05",   // read 1
                                            "in 0534 01", "out 0534 01", "out 0535 0c",  // write 1
                                        }));
    EXPECT_EQ(tvtest::CodecReg(m.machine(), 0), 0xAC);
    EXPECT_EQ(tvtest::CodecReg(m.machine(), 1), 0x0C);
}

}  // namespace
