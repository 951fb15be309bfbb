// The board controller through its ports: the class read-back and the routing.
#include "sim/board_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sim::BoardController;
using sim::BoardControllerConfig;
using sim::BoardFamily;
using sim::CodecRouting;

// Offsets within the controller's own port range, so offset 0 is base+2. The tests reach a
// register in two steps: its number goes to kIndex, then kData reads or writes it, and the
// selection holds until the index is written again.
constexpr uint16_t kStatus = 0, kIndex = 2, kData = 3;  // base+2, +4, +5

TEST(BoardController, IndexReadsBackClassAndLastIndex) {
    struct Case {
        int board_class;
        uint8_t written;
        uint8_t expected;
    };
    // The low four bits come back as written and the class supplies the high ones: 0x00, 0x10 or
    // 0x80. For class 2, 0xF5 keeps 5 and reads as 0x85.
    const Case cases[] = {
        {0, 0xF5, 0x05}, {1, 0xF5, 0x15}, {2, 0xF5, 0x85}, {1, 0x06, 0x16}, {2, 0x0F, 0x8F},
    };
    for (const Case& c : cases) {
        BoardController board(BoardControllerConfig{c.board_class, BoardFamily::standard, {7, 1}});
        board.write(kIndex, c.written);
        EXPECT_EQ(board.read(kIndex), c.expected) << "class " << c.board_class;
    }
}

// Reading the index changes nothing, so reads of it in a row may be taken
// together; the status and data ports make no such promise.
TEST(BoardController, OnlyTheIndexReadIsSteady) {
    BoardController board(BoardControllerConfig{});
    EXPECT_TRUE(board.steady_read(kIndex));
    // The braces around 1 keep the list to one element type; a plain int would break its
    // deduction.
    for (const uint16_t offset : {kStatus, uint16_t{1}, kData}) EXPECT_FALSE(board.steady_read(offset)) << offset;
}

TEST(BoardController, RegistersByIndexAndStatus) {
    BoardController board(BoardControllerConfig{});
    EXPECT_EQ(board.read(kStatus), 0x00);
    for (uint8_t r = 0; r < 16; ++r) {
        board.write(kIndex, r);
        // A different value in each register, so that a wrong selection shows.
        board.write(kData, static_cast<uint8_t>(0x40 + r));
    }
    board.write(kIndex, 0x13);  // only the low four bits select
    EXPECT_EQ(board.read(kData), 0x43);
    EXPECT_EQ(board.reg(15), 0x4F);
}

TEST(BoardController, RegisterSixRoutesOnlyWithItsEnableBit) {
    std::vector<CodecRouting> changes;
    BoardController board(BoardControllerConfig{1, BoardFamily::standard, {11, 3}});
    // Set after construction, so the jumpers' routing at power-on is not among the recorded
    // changes.
    board.on_routing_change = [&](CodecRouting r) { changes.push_back(r); };
    EXPECT_EQ(board.routing(), (CodecRouting{11, 3}));  // the jumpers at power-on

    board.write(kIndex, 6);
    board.write(kData, 0x9D);  // DMA 1, code 2
    EXPECT_EQ(board.routing(), (CodecRouting{7, 1}));
    board.write(kData, 0x00);  // routing off again: the jumpers decide
    EXPECT_EQ(board.routing(), (CodecRouting{11, 3}));
    EXPECT_EQ(changes, (std::vector<CodecRouting>{{7, 1}, {11, 3}}));
}

TEST(BoardController, IrqCodesFollowTheBoardFamily) {
    struct Case {
        BoardFamily family;
        uint8_t r6;
        CodecRouting expected;
    };
    // Bits 4-5 give the DMA channel and bits 1-2 the IRQ code. 0xAD holds channel 2 and code 2,
    // which is IRQ 7 on the standard family and IRQ 5 on alt.
    const Case cases[] = {
        {BoardFamily::standard, 0x89, {9, 0}}, {BoardFamily::standard, 0x9B, {5, 1}},
        {BoardFamily::standard, 0xAD, {7, 2}}, {BoardFamily::standard, 0xBF, {10, 3}},
        {BoardFamily::alt, 0x89, {9, 0}},      {BoardFamily::alt, 0x9B, {7, 1}},
        {BoardFamily::alt, 0xAD, {5, 2}},      {BoardFamily::alt, 0xBF, {15, 3}},
    };
    for (const Case& c : cases) {
        BoardController board(BoardControllerConfig{1, c.family, {7, 1}});
        board.write(kIndex, 6);
        board.write(kData, c.r6);
        // As a uint8_t the value would print as a character.
        EXPECT_EQ(board.routing(), c.expected) << std::hex << int{c.r6};
    }
}

TEST(BoardController, ClassTwoIsRoutedByJumpersAlone) {
    BoardController board(BoardControllerConfig{2, BoardFamily::standard, {5, 0}});
    board.write(kIndex, 6);
    board.write(kData, 0xBF);
    EXPECT_EQ(board.routing(), (CodecRouting{5, 0}));
    // The register still stores what was written; only the routing ignores it.
    EXPECT_EQ(board.reg(6), 0xBF);
}

}  // namespace
