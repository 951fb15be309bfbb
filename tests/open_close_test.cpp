// Open and close: routing, codec defaults, vector and mask, block placement,
// and that close puts back what open found.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace {

using tvtest::CodecReg;
using tvtest::CodecRegName;
using tvtest::port_accesses;
using tvtest::ReportValue;
using tvtest::SettingsDir;
using tvtest::TestMachine;
using tvtest::WritesTo;
using Lines = std::vector<std::string>;

constexpr sim::Nanos kMs = 1'000'000;

struct Settings {
    const char* product = "Tonevale";
    int irq = 9;
    int sbirq = 7;
    int dma = 1;
};

std::string Ini(const Settings& s) {
    return "Product=" + std::string(s.product) + "\nPort=330\nWavePort=534\nIRQ=" + std::to_string(s.irq) +
           "\nSBIRQ=" + std::to_string(s.sbirq) + "\nDMA=" + std::to_string(s.dma) + "\n";
}

sim::MachineConfig Config(int board_class = 1, int dma = 1) {
    sim::MachineConfig config;
    config.board_class = board_class;
    config.dma = dma;
    return config;
}

class OpenClose : public ::testing::Test {
protected:
    void SetUp() override { tvtest::ResetDriver(); }
};

// Names whose values differ between two reports.
std::set<std::string> Differences(const sim::Snapshot& before, const sim::Snapshot& after) {
    std::set<std::string> names;
    for (const auto& [name, value] : after)
        if (ReportValue(before, name) != value) names.insert(name);
    return names;
}

// What open and close leave changed when no start ran in between: only what
// every close leaves (tests/support).
void ExpectRestored(const sim::Snapshot& before, const sim::Snapshot& after) {
    tvtest::ExpectRestored(tvtest::ReportOf(before, after), tvtest::Ran::open);
}

TEST_F(OpenClose, BoardControllerRouting) {
    struct Case {
        Settings settings;
        uint8_t reg6, reg4;
        int16_t midi_code, wave_code;
    };
    const Case cases[] = {
        {{"Tonevale", 9, 7, 1}, 0x9D, 0xF0, 0, 2},   {{"Tonevale", 5, 9, 0}, 0x89, 0xF5, 1, 0},
        {{"Tonevale", 7, 10, 2}, 0xAF, 0xFA, 2, 3},  {{"Tonevale", 10, 5, 3}, 0xBB, 0xFF, 3, 1},
        {{"Tonevale", 3, 11, 1}, 0x99, 0xF4, 4, 4},  // neither line in the table
        {{"Tonevale", 10, 15, 0}, 0x89, 0xFF, 3, 4}, {{"Koralix", 10, 15, 0}, 0x8F, 0xF4, 4, 3},
        {{"Koralix", 7, 5, 3}, 0xBD, 0xF5, 1, 2},    {{"VENTRA_Q", 5, 7, 2}, 0xAB, 0xFA, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Ini(c.settings));
        tvtest::ResetDriver();
        TestMachine m(Config(1, c.settings.dma));
        SettingsDir dir(Ini(c.settings));
        ASSERT_EQ(OpenDriver(), 0);
        const sim::BoardController& board = m.machine().board().board_controller();
        EXPECT_EQ(board.reg(6), c.reg6);
        EXPECT_EQ(board.reg(4), c.reg4);
        EXPECT_EQ(board.reg(3), 0x20);
        EXPECT_EQ(board.reg(5), 0x50);
        EXPECT_EQ(DriverState.MidiIrqCode, c.midi_code);
        EXPECT_EQ(DriverState.WaveIrqCode, c.wave_code);
    }
}

TEST_F(OpenClose, OpenStepsInOrder) {
    TestMachine m;
    SettingsDir dir(Ini({}));
    ASSERT_EQ(DetectBoard(), 0);
    m.clear_trace();
    ASSERT_EQ(OpenDriver(), 0);
    const Lines lines = port_accesses(m.trace());
    Lines board;
    for (const std::string& line : lines)
        if (line.find(" 0334 ") != std::string::npos || line.find(" 0335 ") != std::string::npos) board.push_back(line);
    EXPECT_EQ(board, (Lines{"out 0334 05", "out 0335 50",                               //
                            "out 0334 06", "in 0335 00", "out 0334 06", "out 0335 9d",  //
                            "out 0334 03", "in 0335 00", "out 0334 03", "out 0335 20",  //
                            "out 0334 04", "in 0335 00", "out 0334 04", "out 0335 f0"}));
    auto at = [&](const std::string& prefix) {
        const auto it =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        return it - lines.begin();
    };
    // Stop (its one status read), codec status cleared, 0x22E, board, the mode change, mask last.
    EXPECT_LT(at("in 0008"), at("out 0536 00"));
    EXPECT_LT(at("out 0536 00"), at("in 022e"));
    EXPECT_LT(at("in 022e"), at("out 0334 05"));
    EXPECT_LT(at("out 0335 f0"), at("out 0534 40"));
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 7), "in 0021");
    EXPECT_EQ(lines.back(), "out 0021 38") << "the BIOS mask 0xb8 with IRQ 7 cleared";
}

TEST_F(OpenClose, ClassTwoLeavesTheBoardControllerAlone) {
    TestMachine m(Config(2));
    SettingsDir dir(Ini({}));
    ASSERT_EQ(DetectBoard(), 0);
    DriverState.MidiIrqCode = 3;
    DriverState.WaveIrqCode = 1;
    m.clear_trace();
    ASSERT_EQ(OpenDriver(), 0);
    EXPECT_EQ(CloseDriver(), 0);
    for (const std::string& line : port_accesses(m.trace())) {
        EXPECT_EQ(line.find(" 0334 "), std::string::npos) << line;
        EXPECT_EQ(line.find(" 0335 "), std::string::npos) << line;
    }
    EXPECT_EQ(DriverState.MidiIrqCode, 3);
    EXPECT_EQ(DriverState.WaveIrqCode, 1);
}

TEST_F(OpenClose, VectorAndMaskPortPerLine) {
    struct Case {
        int line;
        uint8_t vector;
        uint16_t mask_port;
        uint8_t bit;
    };
    const Case cases[] = {
        {5, 0x0D, 0x21, 0x20},  {7, 0x0F, 0x21, 0x80}, {9, 0x71, 0xA1, 0x02}, {10, 0x72, 0xA1, 0x04},
        {15, 0x77, 0xA1, 0x80}, {3, 0x0B, 0x21, 0x08}, {8, 0x70, 0xA1, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        tvtest::ResetDriver();
        TestMachine m;
        Settings s;
        s.sbirq = c.line;
        SettingsDir dir(Ini(s));
        const uint16_t other_port = c.mask_port == 0x21 ? 0xA1 : 0x21;
        char vector_name[16];
        std::snprintf(vector_name, sizeof vector_name, "ivt.%02x", c.vector);
        const uint32_t old_vector = ReportValue(m.machine().snapshot(), vector_name);
        const FarAddress old_far = GetIntVector(c.vector);

        ASSERT_EQ(OpenDriver(), 0);
        EXPECT_EQ(DriverState.IrqVector, c.vector);
        EXPECT_EQ(DriverState.PicMaskPort, c.mask_port);
        const FarAddress now = GetIntVector(c.vector);
        const FarAddress handler = InterruptRoutineAddress(WaveIrqHandler);
        EXPECT_EQ(now.segment, handler.segment);
        EXPECT_EQ(now.offset, handler.offset);
        EXPECT_EQ(DriverState.OldIrqVector.segment, old_far.segment);
        EXPECT_EQ(DriverState.OldIrqVector.offset, old_far.offset);
        const std::vector<uint8_t> writes = WritesTo(m.trace(), c.mask_port);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], DriverState.OldPicMask & ~c.bit);
        EXPECT_TRUE(WritesTo(m.trace(), other_port).empty());
        EXPECT_EQ(tvtest::ReadsOf(m.trace(), other_port), 0u) << "the other controller is left as found";

        EXPECT_EQ(CloseDriver(), 0);
        EXPECT_EQ(ReportValue(m.machine().snapshot(), vector_name), old_vector);
        EXPECT_EQ(WritesTo(m.trace(), c.mask_port).back(), DriverState.OldPicMask);
    }
}

TEST_F(OpenClose, CodecDefaultsAfterOpen) {
    struct Case {
        int board_class;
        uint8_t reg0_before;  // registers 0 and 1 alike
        uint8_t reg0_after;
    };
    const Case cases[] = {
        {0, 0x07, 0x8C}, {1, 0x07, 0xAC}, {2, 0x07, 0xAC}, {0, 0xE7, 0xAC}, {1, 0xE7, 0xAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.board_class << " reg0 " << int{c.reg0_before});
        tvtest::ResetDriver();
        TestMachine m(Config(c.board_class));
        m.machine().run_for(kMs);
        for (uint8_t reg : {0, 1}) {
            PortWrite(0x534, reg);
            PortWrite(0x535, c.reg0_before);
        }
        SettingsDir dir(Ini({}));
        ASSERT_EQ(OpenDriver(), 0);
        EXPECT_EQ(CodecReg(m.machine(), 0), c.reg0_after);
        EXPECT_EQ(CodecReg(m.machine(), 1), c.reg0_after);
        EXPECT_EQ(CodecReg(m.machine(), 6), 0x00);
        EXPECT_EQ(CodecReg(m.machine(), 7), 0x00);
        EXPECT_EQ(CodecReg(m.machine(), 9), 0x0C);
        EXPECT_EQ(CodecReg(m.machine(), 10) & 0x02, 0x02);
        EXPECT_EQ(ReportValue(m.machine().snapshot(), "codec.index"), 0x4Au);
        EXPECT_EQ(DriverState.SavedCodecReg0, c.reg0_before);
    }
}

TEST_F(OpenClose, CloseRestoresThePowerOnState) {
    TestMachine m;
    SettingsDir dir(Ini({}));
    ASSERT_EQ(OpenDriver(), 0);
    EXPECT_EQ(CloseDriver(), 0);
    ExpectRestored(m.machine().power_on_snapshot(), m.machine().snapshot());
    EXPECT_EQ(ReportValue(m.machine().snapshot(), "dma.ch1.mask"), 1u);
    EXPECT_EQ(m.machine().board().board_controller().reg(5), 0x50);
    EXPECT_EQ(ReportValue(m.machine().snapshot(), "codec.index") & 0x40u, 0x40u) << "mode change still enabled";
}

// Board and codec registers given values of their own before the open.
void PresetRegisters() {
    const uint8_t board[][2] = {{3, 0x11}, {4, 0x22}, {6, 0x3C}};
    for (const auto& [reg, value] : board) {
        PortWrite(0x334, reg);
        PortWrite(0x335, value);
    }
    const uint8_t codec[][2] = {{0, 0x45}, {1, 0xC3}, {2, 0x88}, {3, 0x1F}, {6, 0xBF}, {7, 0x21}, {10, 0x02}};
    for (const auto& [reg, value] : codec) {
        PortWrite(0x534, reg);
        PortWrite(0x535, value);
    }
}

TEST_F(OpenClose, CloseRestoresWhatOpenFound) {
    for (int board_class : {0, 1, 2}) {
        SCOPED_TRACE(board_class);
        tvtest::ResetDriver();
        TestMachine m(Config(board_class));
        m.machine().run_for(kMs);
        PresetRegisters();
        PortWrite(0x21, 0x3C);  // another program's mask, IRQ 7 open already
        const sim::Snapshot before = m.machine().snapshot();
        SettingsDir dir(Ini({}));
        ASSERT_EQ(OpenDriver(), 0);
        EXPECT_EQ(DriverState.SavedBoardReg4, board_class == 2 ? 0 : 0x22);
        SetAuxVolume(127, 127);  // a caller's change while open is undone too
        EXPECT_EQ(CloseDriver(), 0);
        ExpectRestored(before, m.machine().snapshot());
    }
}

TEST_F(OpenClose, SecondOpenSkipsDetectionAndRestoresTheSame) {
    TestMachine m;
    m.machine().run_for(kMs);
    PresetRegisters();
    SettingsDir dir(Ini({}));
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(CloseDriver(), 0);
    const sim::Snapshot first = m.machine().snapshot();
    m.clear_trace();
    ASSERT_EQ(OpenDriver(), 0);
    EXPECT_EQ(tvtest::ReadsOf(m.trace(), 0x332), 0u) << "no probe: the mark is still set";
    EXPECT_EQ(DriverState.SavedBoardReg6, 0x3C);
    EXPECT_EQ(DriverState.SavedCodecReg6, 0xBF);
    ASSERT_EQ(CloseDriver(), 0);
    EXPECT_TRUE(Differences(first, m.machine().snapshot()).empty());
    EXPECT_EQ(DriverState.DetectedMark, 0xED);
    EXPECT_EQ(DriverState.BasePort, 0x330);
}

TEST_F(OpenClose, FailedDetectionWritesNothing) {
    TestMachine m;
    SettingsDir dir("Product=Tonevale\nPort=240\nWavePort=534\nIRQ=9\nSBIRQ=7\nDMA=1\n");
    const FarAddress before = GetIntVector(0x0F);
    EXPECT_EQ(OpenDriver(), -1);
    EXPECT_EQ(port_accesses(m.trace()), (Lines{"in 0242 ff"}));
    EXPECT_EQ(GetIntVector(0x0F).offset, before.offset);
    EXPECT_EQ(DriverState.DmaBlock, nullptr);
    EXPECT_EQ(CloseDriver(), 0);
    EXPECT_EQ(port_accesses(m.trace()).size(), 1u) << "a close after a failed open touches nothing";
}

TEST_F(OpenClose, CallsOutOfOrderWriteBackNothingUnsaved) {
    TestMachine m;
    SettingsDir dir(Ini({}));
    ASSERT_EQ(DetectBoard(), 0);
    m.clear_trace();
    EXPECT_EQ(CloseDriver(), 0);
    EXPECT_TRUE(m.trace().empty()) << "close without open";

    ASSERT_EQ(OpenDriver(), 0);
    const FarAddress old = DriverState.OldIrqVector;
    const uint16_t saved_mask = DriverState.OldPicMask;
    m.clear_trace();
    EXPECT_EQ(OpenDriver(), 0);
    EXPECT_TRUE(m.trace().empty()) << "second open while open";
    EXPECT_EQ(DriverState.OldIrqVector.offset, old.offset);
    EXPECT_EQ(DriverState.OldPicMask, saved_mask);
    ASSERT_EQ(CloseDriver(), 0);
    ExpectRestored(m.machine().power_on_snapshot(), m.machine().snapshot());
    m.clear_trace();
    EXPECT_EQ(CloseDriver(), 0);
    EXPECT_TRUE(m.trace().empty()) << "second close";
}

TEST_F(OpenClose, BlockStaysInsideOnePage) {
    struct Case {
        uint32_t phys;
        size_t block;  // 0 first, 1 second
        uint16_t low;
        uint8_t page;
    };
    const Case cases[] = {
        {0x2EA78, 0, 0xEA78, 2},  // last byte 0x2FFFF
        {0x2EA79, 1, 0x0001, 3},  // last byte would be 0x30000
        {0x2F000, 1, 0x0588, 3},
        {0x2A000, 0, 0xA000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.phys);
        tvtest::ResetDriver();
        sim::MachineConfig config;
        config.dma_buffer_phys = c.phys;
        TestMachine m(config);
        SettingsDir dir(Ini({}));
        ASSERT_EQ(OpenDriver(), 0);
        EXPECT_EQ(DriverState.DmaBlock, DmaBuffer + c.block * tvtest::kDmaBlockBytes);
        EXPECT_EQ(DriverState.DmaPhysAddr.low, c.low);
        EXPECT_EQ(DriverState.DmaPhysAddr.page, c.page);
    }
}

TEST_F(OpenClose, DmaFetchesTheSecondBlocksHalves) {
    tvtest::TempDir out;
    sim::MachineConfig config;
    config.dma_buffer_phys = 0x2EA79;
    config.output = "wav:" + out.path() + "/out.wav";
    TestMachine m(config);
    SettingsDir dir(Ini({}));
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
    std::fill_n(DmaBuffer, tvtest::kDmaBlockBytes, 0x11);  // the unused block: must never play
    // Refill each half as it is handed out: 0x40 + n for the n-th.
    std::vector<uint8_t> expected(2 * tvtest::kHalfBlockBytes, 0x80);
    for (uint8_t n = 0; n < 4;) {
        if (uint8_t* half = TakeFreeBuffer()) {
            EXPECT_EQ(half, DriverState.DmaBlock + (n % 2) * tvtest::kHalfBlockBytes);
            std::fill_n(half, tvtest::kHalfBlockBytes, static_cast<uint8_t>(0x40 + n));
            expected.insert(expected.end(), tvtest::kHalfBlockBytes, static_cast<uint8_t>(0x40 + n));
            ++n;
        } else {
            WaitForInterrupt();
        }
    }
    m.machine().run_for(260 * kMs);  // the last two refills play
    StopDigitalAudio();
    ASSERT_EQ(CloseDriver(), 0);
    std::string error;
    ASSERT_TRUE(m.machine().shutdown(error)) << error;
    const std::vector<uint8_t> played = tvtest::WavData(out.path() + "/out.wav");
    ASSERT_GE(played.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));
    EXPECT_EQ(std::count(played.begin(), played.end(), 0x11), 0);
}

}  // namespace
