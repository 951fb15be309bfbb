// Transfer control: format, rates, the codec's count, the 8237's
// programming, stop, pause and resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "tests/support/driver_reset.h"
#include "tests/support/test_machine.h"

namespace {

using tvtest::CodecReg;
using tvtest::port_accesses;
using tvtest::ReadsOf;
using tvtest::SettingsDir;
using tvtest::TestMachine;
using tvtest::WritesTo;
using Lines = std::vector<std::string>;

constexpr uint16_t kCodecIndex = 0x534;
constexpr uint16_t kCodecData = 0x535;
constexpr uint16_t kBoardIndex = 0x334;
constexpr uint16_t kDmaStatus = 0x08;
constexpr size_t kSettleReads = 200000;

sim::MachineConfig Config(int board_class = 1, int dma = 1) {
    sim::MachineConfig config;
    config.board_class = board_class;
    config.dma = dma;
    return config;
}

std::string Ini(int dma = 1) {
    std::string ini = tvtest::DefaultIni();
    ini.replace(ini.find("DMA=1"), 5, "DMA=" + std::to_string(dma));
    return ini;
}

// A machine with the driver open on it and an empty trace.
class Opened {
public:
    explicit Opened(sim::MachineConfig config = Config(), int dma = 1) : machine_(config), dir_(Ini(dma)) {
        EXPECT_EQ(OpenDriver(), 0);
        machine_.clear_trace();
    }
    TestMachine& operator*() { return machine_; }
    TestMachine* operator->() { return &machine_; }

private:
    TestMachine machine_;
    SettingsDir dir_;
};

class Transfer : public ::testing::Test {
protected:
    void SetUp() override { tvtest::ResetDriver(); }
};

bool BlockHolds(uint8_t value) {
    return std::all_of(DriverState.DmaBlock, DriverState.DmaBlock + tvtest::kDmaBlockBytes,
                       [value](uint8_t b) { return b == value; });
}

TEST_F(Transfer, EachRateGivesItsClockCode) {
    struct Case {
        uint16_t rate;
        uint8_t code;
    };
    const Case cases[] = {
        {5512, 1},  {6615, 15}, {8000, 0},  {9600, 14},  {11025, 3}, {16000, 2},  {18900, 5},
        {22050, 7}, {27428, 4}, {32000, 6}, {33075, 13}, {37800, 9}, {44100, 11}, {48000, 12},
    };
    Opened m;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        m->clear_trace();
        ASSERT_EQ(SetDataFormat(c.rate, 0, 0, 0), 0);
        const Lines accesses = port_accesses(m->trace());
        ASSERT_GE(accesses.size(), 4u);
        EXPECT_EQ(accesses[0], "out 0534 40");
        EXPECT_EQ(accesses[2], "out 0534 48");
        EXPECT_EQ(WritesTo(m->trace(), kCodecData), std::vector<uint8_t>{c.code});
        EXPECT_EQ(ReadsOf(m->trace(), kBoardIndex), kSettleReads);
        EXPECT_EQ(accesses.size(), 4 + kSettleReads) << "nothing but the format and the delay";
    }
}

TEST_F(Transfer, RatesOutsideTheTableTouchNoPort) {
    Opened m;
    for (uint16_t rate : {5513, 22051, 0, 65535, 5511, 27429, 44099, 32767}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(SetDataFormat(rate, 0, 0, 0), -1);
        EXPECT_TRUE(m->trace().empty());
    }
}

TEST_F(Transfer, FormatByte) {
    struct Case {
        int board_class;
        int16_t stereo, sixteen, record;
        std::vector<uint8_t> index_writes;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {1, 1, 1, 0, {0x40, 0x48}, {0x57}},
        {1, 0, 0, 0, {0x40, 0x48}, {0x07}},
        {1, 1, 0, 0, {0x40, 0x48}, {0x17}},
        {1, 0, 1, 0, {0x40, 0x48}, {0x47}},
        {1, 2, -5, 0, {0x40, 0x48}, {0x57}},
        {1, 1, 1, 1, {0x40, 0x48, 0x5C}, {0x57, 0x50}},
        {2, 0, 1, 7, {0x40, 0x48, 0x5C}, {0x47, 0x40}},
        {0, 1, 1, 1, {0x40, 0x48}, {0x57}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.board_class << " " << c.stereo << c.sixteen << c.record);
        tvtest::ResetDriver();
        Opened m(Config(c.board_class));
        ASSERT_EQ(SetDataFormat(22050, c.stereo, c.sixteen, c.record), 0);
        EXPECT_EQ(WritesTo(m->trace(), kCodecIndex), c.index_writes);
        EXPECT_EQ(WritesTo(m->trace(), kCodecData), c.data);
    }
}

TEST_F(Transfer, StartSetsCountFormatAndSilence) {
    struct Case {
        int16_t stereo, sixteen;
        uint8_t low, high, fill;
    };
    const Case cases[] = {
        {0, 0, 0xC3, 0x0A, 0x80}, {1, 0, 0x61, 0x05, 0x80},   {0, 1, 0x61, 0x05, 0x00},
        {1, 1, 0xB0, 0x02, 0x00}, {3, 200, 0xB0, 0x02, 0x00},  // any nonzero flag counts as one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stereo << " " << c.sixteen);
        tvtest::ResetDriver();
        Opened m;
        std::fill_n(DriverState.DmaBlock, tvtest::kDmaBlockBytes, 0x5A);
        ASSERT_EQ(StartDigitalAudio(8000, c.stereo, c.sixteen, 0), 0);
        EXPECT_EQ(CodecReg(m->machine(), 15), c.low);
        EXPECT_EQ(CodecReg(m->machine(), 14), c.high);
        EXPECT_EQ(CodecReg(m->machine(), 8) & 0x0F, 0x00);
        EXPECT_EQ(CodecReg(m->machine(), 9) & 0x03, 0x01);
        EXPECT_TRUE(BlockHolds(c.fill));
        EXPECT_EQ(DriverState.HalfIndex.load(), 0);
        EXPECT_EQ(DriverState.FreeBuffer.load(), nullptr);
        EXPECT_EQ(WritesTo(m->trace(), 0x0B), std::vector<uint8_t>{0x59});
    }
}

TEST_F(Transfer, CaptureRegistersDependOnTheBoardClass) {
    struct Case {
        int board_class;
        std::vector<uint8_t> count_selects;  // index writes of the two count bytes
    };
    // Mode change enable is still set from the format, and bit 4 from register 28.
    const Case cases[] = {{0, {0x4F, 0x4E}}, {1, {0x5F, 0x5E}}, {2, {0x5F, 0x5E}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board_class);
        tvtest::ResetDriver();
        Opened m(Config(c.board_class));
        ASSERT_EQ(StartDigitalAudio(11025, 0, 0, 1), 0);
        // The last index writes: count bytes, the mode change off, register 9.
        std::vector<uint8_t> index = WritesTo(m->trace(), kCodecIndex);
        ASSERT_GE(index.size(), 4u);
        index.erase(index.begin(), index.end() - 4);
        EXPECT_EQ(index, (std::vector<uint8_t>{c.count_selects[0], c.count_selects[1], 0x00, 0x09}));
        EXPECT_EQ(WritesTo(m->trace(), kCodecData).back(), 0x02) << "register 9: capture";
        EXPECT_EQ(WritesTo(m->trace(), 0x0B), std::vector<uint8_t>{0x55});
        const bool has28 = c.board_class != 0;
        const std::vector<uint8_t> all = WritesTo(m->trace(), kCodecIndex);
        EXPECT_EQ(std::count(all.begin(), all.end(), 0x5C), has28 ? 1 : 0);
    }
}

TEST_F(Transfer, DmaProgrammingOrderPerChannel) {
    struct Case {
        int channel;
        Lines expected;
    };
    // dma_buffer_phys 0x2A000: page 02, low word a000.
    const Case cases[] = {
        {0,
         {"out 000a 04", "out 000b 58", "out 0087 02", "cli", "out 000c 00", "out 0000 00", "out 0000 a0",
          "out 0001 87", "out 0001 15", "sti", "in 0008", "out 000a 00"}},
        {1,
         {"out 000a 05", "out 000b 59", "out 0083 02", "cli", "out 000c 00", "out 0002 00", "out 0002 a0",
          "out 0003 87", "out 0003 15", "sti", "in 0008", "out 000a 01"}},
        {2,
         {"out 000a 06", "out 000b 5a", "out 0081 02", "cli", "out 000c 00", "out 0004 00", "out 0004 a0",
          "out 0005 87", "out 0005 15", "sti", "in 0008", "out 000a 02"}},
        {3,
         {"out 000a 07", "out 000b 5b", "out 0082 02", "cli", "out 000c 00", "out 0006 00", "out 0006 a0",
          "out 0007 87", "out 0007 15", "sti", "in 0008", "out 000a 03"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        tvtest::ResetDriver();
        Opened m(Config(1, c.channel), c.channel);
        ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
        Lines lines = m->trace_lines();
        auto first = std::find(lines.begin(), lines.end(), c.expected[0]);
        ASSERT_NE(first, lines.end());
        Lines dma(first, first + static_cast<std::ptrdiff_t>(c.expected.size()));
        for (std::string& line : dma)
            if (line.rfind("in 0008", 0) == 0) line = "in 0008";
        EXPECT_EQ(dma, c.expected);
        // Then the mode change off and register 9 = playback.
        Lines rest(first + static_cast<std::ptrdiff_t>(c.expected.size()), lines.end());
        ASSERT_EQ(rest.size(), 4u);
        EXPECT_EQ(rest[0], "out 0534 00");
        EXPECT_EQ(rest[3], "out 0535 01");
    }
}

TEST_F(Transfer, StopPollsTheChannelsRequestBit) {
    struct Case {
        int channel;
        int requesting;  // channel whose DREQ is held, -1 none
        size_t reads;
    };
    const Case cases[] = {
        {1, -1, 1}, {1, 1, 256}, {0, 0, 256}, {0, 1, 1}, {3, 3, 256}, {3, 2, 1}, {2, 2, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " dreq " << c.requesting);
        tvtest::ResetDriver();
        TestMachine m(Config(1, c.channel));
        SettingsDir dir(Ini(c.channel));
        ASSERT_EQ(DetectBoard(), 0);
        if (c.requesting >= 0) m.machine().board().dma().set_dreq(c.requesting, true);
        m.clear_trace();
        StopDigitalAudio();
        EXPECT_EQ(ReadsOf(m.trace(), kDmaStatus), c.reads);
        EXPECT_EQ(port_accesses(m.trace()).size(), 6 + c.reads);
        const std::vector<uint8_t> selects = WritesTo(m.trace(), kCodecIndex);
        ASSERT_EQ(selects.size(), 2u);
        EXPECT_EQ(selects[0] & 0x1F, 9);
        EXPECT_EQ(selects[1] & 0x1F, 9);
        EXPECT_EQ(WritesTo(m.trace(), kCodecData).size(), 1u);
    }
}

TEST_F(Transfer, StopClearsOnlyTheEnableBits) {
    Opened m;
    PortWrite(kCodecIndex, 0x49);
    PortWrite(kCodecData, 0x0D);  // playback on, as open set the rest
    StopDigitalAudio();
    EXPECT_EQ(CodecReg(m->machine(), 9), 0x0C);
}

TEST_F(Transfer, PauseAndResume) {
    Opened m;
    ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
    m->clear_trace();
    PauseDigitalAudio();
    EXPECT_EQ(CodecReg(m->machine(), 9) & 0x03, 0);
    EXPECT_EQ(ReadsOf(m->trace(), kDmaStatus), 0u) << "pause does not wait";
    ResumeDigitalAudio(0);
    // Open's SDC and ACAL stay in bits 2-3: the pause keeps them, the resume writes them as 0.
    EXPECT_EQ(WritesTo(m->trace(), kCodecData), (std::vector<uint8_t>{0x0C, 0x01}));
    ResumeDigitalAudio(1);
    EXPECT_EQ(WritesTo(m->trace(), kCodecData).back(), 0x02);
    EXPECT_TRUE(WritesTo(m->trace(), 0x0A).empty()) << "the DMA channel stays as it was";
}

TEST_F(Transfer, SecondStartWhileRunningBeginsAfresh) {
    Opened m;
    ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
    m->machine().run_for(300'000'000);  // a few half-blocks at 125 ms
    ASSERT_NE(DriverState.FreeBuffer.load(), nullptr);
    std::fill_n(DriverState.DmaBlock, tvtest::kDmaBlockBytes, 0x5A);
    m->clear_trace();
    ASSERT_EQ(StartDigitalAudio(22050, 0, 1, 0), 0);
    EXPECT_TRUE(BlockHolds(0x00));
    EXPECT_EQ(DriverState.HalfIndex.load(), 0);
    EXPECT_EQ(DriverState.FreeBuffer.load(), nullptr);
    const Lines lines = port_accesses(m->trace());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[1], "out 0534 09") << "the stop comes first";
    EXPECT_EQ(lines[4], "out 0534 09");
}

TEST_F(Transfer, RejectedRateAtStartRunsOnlyTheStop) {
    Opened m;
    ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
    std::fill_n(DriverState.DmaBlock, tvtest::kDmaBlockBytes, 0x5A);
    DriverState.HalfIndex.store(1);
    m->clear_trace();
    EXPECT_EQ(StartDigitalAudio(22051, 0, 0, 0), -1);
    EXPECT_TRUE(BlockHolds(0x5A));
    EXPECT_EQ(DriverState.HalfIndex.load(), 1);
    EXPECT_EQ(CodecReg(m->machine(), 9) & 0x03, 0);
    EXPECT_EQ(WritesTo(m->trace(), kCodecIndex), (std::vector<uint8_t>{0x09, 0x09}));
    EXPECT_EQ(ReadsOf(m->trace(), kBoardIndex), 0u);
}

TEST_F(Transfer, CallsOutOfOrderTouchNothingUnsafe) {
    TestMachine m;
    SettingsDir dir(Ini());
    ASSERT_EQ(DetectBoard(), 0);
    m.clear_trace();
    EXPECT_EQ(StartDigitalAudio(22050, 0, 0, 0), -1) << "before an open there is no block";
    EXPECT_TRUE(m.trace().empty());

    ASSERT_EQ(OpenDriver(), 0);
    DriverState.DmaChannel = 7;
    m.clear_trace();
    EXPECT_EQ(StartDigitalAudio(22050, 0, 0, 0), -1) << "a channel without a row";
    EXPECT_TRUE(m.trace().empty());
    StopDigitalAudio();
    EXPECT_EQ(ReadsOf(m.trace(), kDmaStatus), 0u);
    EXPECT_EQ(port_accesses(m.trace()).size(), 6u) << "the codec's enables only";

    DriverState.DmaChannel = -1;
    m.clear_trace();
    StopDigitalAudio();
    EXPECT_EQ(ReadsOf(m.trace(), kDmaStatus), 0u);
}

}  // namespace
