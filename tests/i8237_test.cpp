// The first DMA controller and the page registers, driven through their
// ports, DREQ and DACK alone.
#include "sim/i8237.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/dma_page.h"

namespace {

using sim::I8237;
using Transfer = I8237::Transfer;

// Register offsets (ports 0x00-0x0F of the first controller).
constexpr uint16_t address_port(int ch) { return static_cast<uint16_t>(2 * ch); }
constexpr uint16_t count_port(int ch) { return static_cast<uint16_t>(2 * ch + 1); }
constexpr uint16_t kStatus = 8;
constexpr uint16_t kCommand = 8;
constexpr uint16_t kRequest = 9;
constexpr uint16_t kSingleMask = 10;
constexpr uint16_t kMode = 11;
constexpr uint16_t kClearFlipFlop = 12;
constexpr uint16_t kMasterClear = 13;
constexpr uint16_t kClearMask = 14;
constexpr uint16_t kWriteAllMask = 15;

// Mode bytes, channel bits clear.
constexpr uint8_t kSingleReadAutoInit = 0x58;
constexpr uint8_t kSingleRead = 0x48;
constexpr uint8_t kSingleReadDecrement = 0x68;

void write_word(I8237& dma, uint16_t port, uint16_t value) {
    dma.write(port, static_cast<uint8_t>(value & 0xFF));
    dma.write(port, static_cast<uint8_t>(value >> 8));
}

uint16_t read_word(I8237& dma, uint16_t port) {
    dma.write(kClearFlipFlop, 0);
    const uint8_t low = dma.read(port);
    return static_cast<uint16_t>(low | dma.read(port) << 8);
}

// The order a driver uses: mask, mode, flip-flop, address, count, unmask.
void program(I8237& dma, int ch, uint8_t mode, uint16_t address, uint16_t count) {
    dma.write(kSingleMask, static_cast<uint8_t>(0x04 | ch));
    dma.write(kMode, static_cast<uint8_t>(mode | ch));
    dma.write(kClearFlipFlop, 0);
    write_word(dma, address_port(ch), address);
    write_word(dma, count_port(ch), count);
    dma.write(kSingleMask, static_cast<uint8_t>(ch));
}

// Whether each channel, with DREQ high, is served now.
std::vector<bool> served(I8237& dma) {
    std::vector<bool> out;
    for (int ch = 0; ch < 4; ++ch) {
        dma.set_dreq(ch, true);
        out.push_back(dma.acknowledge(ch).has_value());
        dma.set_dreq(ch, false);
    }
    return out;
}

// --- Registers ---------------------------------------------------------------

TEST(I8237Registers, FlipFlopPicksLowThenHighAndIsSharedByAllRegisters) {
    I8237 dma;
    dma.write(kClearFlipFlop, 0);
    write_word(dma, address_port(1), 0x1234);
    write_word(dma, count_port(1), 0x5678);
    EXPECT_EQ(read_word(dma, address_port(1)), 0x1234);
    EXPECT_EQ(read_word(dma, count_port(1)), 0x5678);

    dma.write(kClearFlipFlop, 0);
    EXPECT_EQ(dma.read(address_port(1)), 0x34);
    EXPECT_EQ(dma.read(count_port(1)), 0x56) << "one flip-flop for every register";

    // A write left half done: the next "low" byte lands in the high half.
    dma.write(kClearFlipFlop, 0);
    dma.write(address_port(2), 0xAA);
    write_word(dma, address_port(2), 0x0BCD);
    EXPECT_EQ(read_word(dma, address_port(2)), 0xCD0B);

    dma.write(address_port(2), 0x11);  // flip-flop now high
    dma.write(kMasterClear, 0);
    write_word(dma, address_port(2), 0x2233);
    EXPECT_EQ(read_word(dma, address_port(2)), 0x2233) << "master clear clears the flip-flop";
}

TEST(I8237Registers, WriteSetsBaseAndCurrentAndReadsGiveCurrent) {
    I8237 dma;
    program(dma, 2, kSingleReadAutoInit, 0x1000, 3);
    dma.set_dreq(2, true);
    ASSERT_TRUE(dma.acknowledge(2));
    ASSERT_TRUE(dma.acknowledge(2));
    EXPECT_EQ(read_word(dma, address_port(2)), 0x1002);
    EXPECT_EQ(read_word(dma, count_port(2)), 0x0001);

    // A new address mid-block becomes current at once, and the new base.
    dma.write(kClearFlipFlop, 0);
    write_word(dma, address_port(2), 0x3000);
    EXPECT_EQ(dma.acknowledge(2)->address, 0x3000);
    ASSERT_TRUE(dma.acknowledge(2)->terminal_count);
    EXPECT_EQ(read_word(dma, address_port(2)), 0x3000);
    EXPECT_EQ(read_word(dma, count_port(2)), 0x0003);
}

TEST(I8237Registers, ModeSelectsTheTransfer) {
    struct Case {
        uint8_t mode;
        std::optional<Transfer> transfer;
    };
    const Case cases[] = {
        {0x40, Transfer::verify}, {0x44, Transfer::write},
        {0x48, Transfer::read},   {0x54, Transfer::write},  // the driver's capture byte
        {0x58, Transfer::read},                             // its playback byte
        {0xC8, std::nullopt},                               // cascade: the channel makes no cycles of its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << int{c.mode});
        I8237 dma;
        program(dma, 3, c.mode, 0x0100, 10);
        dma.set_dreq(3, true);
        const auto cycle = dma.acknowledge(3);
        ASSERT_EQ(cycle.has_value(), c.transfer.has_value());
        if (cycle) {
            EXPECT_EQ(cycle->transfer, *c.transfer);
        }
    }
}

// --- Status ------------------------------------------------------------------

TEST(I8237Status, RequestBitsFollowDreqWhateverTheMask) {
    I8237 dma;  // all channels masked after reset
    EXPECT_EQ(dma.read(kStatus), 0x00);
    for (int ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(ch);
        dma.set_dreq(ch, true);
        EXPECT_EQ(dma.read(kStatus), 0x10 << ch);
        EXPECT_EQ(dma.read(kStatus), 0x10 << ch) << "reads do not clear request bits";
        dma.set_dreq(ch, false);
    }
    dma.write(kCommand, 0x40);  // DREQ sense active low
    EXPECT_EQ(dma.read(kStatus), 0xF0);
}

TEST(I8237Status, AutoInitialiseReloadsAndFlagsTerminalCountUntilRead) {
    I8237 dma;
    program(dma, 1, kSingleReadAutoInit, 0x2000, 2);
    dma.set_dreq(1, true);
    std::vector<uint16_t> addresses;
    std::vector<bool> ends;
    for (int i = 0; i < 4; ++i) {
        const auto c = dma.acknowledge(1);
        ASSERT_TRUE(c);
        addresses.push_back(c->address);
        ends.push_back(c->terminal_count);
    }
    EXPECT_EQ(addresses, (std::vector<uint16_t>{0x2000, 0x2001, 0x2002, 0x2000}));
    EXPECT_EQ(ends, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(read_word(dma, address_port(1)), 0x2001);
    EXPECT_EQ(read_word(dma, count_port(1)), 0x0001);

    EXPECT_EQ(dma.read(kStatus), 0x22) << "TC of channel 1 and its request";
    EXPECT_EQ(dma.read(kStatus), 0x20) << "the read cleared TC";
}

TEST(I8237Status, SnapshotLeavesTerminalCountInPlace) {
    I8237 dma;
    program(dma, 0, kSingleReadAutoInit, 0xABCD, 0);
    dma.set_dreq(0, true);
    ASSERT_TRUE(dma.acknowledge(0)->terminal_count);
    sim::Snapshot snap;
    dma.snapshot(snap);
    const sim::Snapshot ch0 = {{"dma.ch0.mask", 0},       {"dma.ch0.mode", 0x58},      {"dma.ch0.base_address", 0xABCD},
                               {"dma.ch0.base_count", 0}, {"dma.ch0.address", 0xABCD}, {"dma.ch0.count", 0}};
    ASSERT_GE(snap.size(), 6u);
    EXPECT_EQ(sim::Snapshot(snap.begin(), snap.begin() + 6), ch0);
    ASSERT_EQ(snap.back().first, "dma.status");
    EXPECT_EQ(snap.back().second, 0x11u);
    EXPECT_EQ(dma.read(kStatus), 0x11);
}

// --- Masks -------------------------------------------------------------------

TEST(I8237Masks, SingleAllClearAndMasterClear) {
    I8237 dma;
    for (int ch = 0; ch < 4; ++ch) program(dma, ch, kSingleReadAutoInit, 0x4000, 100);
    using V = std::vector<bool>;

    dma.write(kWriteAllMask, 0x0F);
    EXPECT_EQ(served(dma), (V{false, false, false, false}));
    dma.write(kClearMask, 0);
    EXPECT_EQ(served(dma), (V{true, true, true, true}));
    dma.write(kSingleMask, 0x06);  // set channel 2
    EXPECT_EQ(served(dma), (V{true, true, false, true}));
    dma.write(kSingleMask, 0x02);  // clear channel 2
    EXPECT_EQ(served(dma), (V{true, true, true, true}));
    dma.write(kWriteAllMask, 0x0A);
    EXPECT_EQ(served(dma), (V{true, false, true, false}));

    dma.write(kClearMask, 0);
    dma.write(kCommand, 0x04);  // controller disable
    EXPECT_EQ(served(dma), (V{false, false, false, false}));
    dma.write(kCommand, 0x00);
    EXPECT_EQ(served(dma), (V{true, true, true, true}));

    dma.write(kCommand, 0x04);
    dma.write(kMasterClear, 0);
    EXPECT_EQ(served(dma), (V{false, false, false, false})) << "master clear masks every channel";
    dma.write(kClearMask, 0);
    EXPECT_EQ(served(dma), (V{true, true, true, true})) << "and clears the command register";
}

TEST(I8237Masks, WithoutAutoInitialiseTerminalCountMasksTheChannel) {
    I8237 dma;
    program(dma, 3, kSingleRead, 0x5000, 1);
    dma.set_dreq(3, true);
    EXPECT_FALSE(dma.acknowledge(3)->terminal_count);
    EXPECT_TRUE(dma.acknowledge(3)->terminal_count);
    EXPECT_FALSE(dma.acknowledge(3)) << "masked at terminal count";
    EXPECT_EQ(read_word(dma, address_port(3)), 0x5002);
    EXPECT_EQ(read_word(dma, count_port(3)), 0xFFFF);
    EXPECT_EQ(dma.read(kStatus), 0x88);

    dma.write(kSingleMask, 0x03);
    const auto next = dma.acknowledge(3);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->address, 0x5002);
    EXPECT_FALSE(next->terminal_count);
}

TEST(I8237Masks, SoftwareRequestServesABlockModeChannelUntilTerminalCount) {
    I8237 dma;
    program(dma, 1, 0x88, 0x0700, 1);  // block, read, no auto-initialise
    dma.write(kWriteAllMask, 0x0F);
    dma.write(kRequest, 0x05);  // set channel 1's request
    EXPECT_TRUE(dma.acknowledge(1)) << "software requests are not maskable";
    EXPECT_TRUE(dma.acknowledge(1)->terminal_count);
    EXPECT_FALSE(dma.acknowledge(1)) << "terminal count clears the request";

    I8237 single;
    program(single, 1, kSingleRead, 0x0700, 1);
    single.write(kRequest, 0x05);
    EXPECT_FALSE(single.acknowledge(1)) << "only block mode takes software requests";
}

// --- Address counting ----------------------------------------------------------

TEST(I8237Address, CountsUpOrDownAndWrapsInside16Bits) {
    struct Case {
        uint8_t mode;
        uint16_t start;
        uint16_t count;
        std::vector<uint16_t> addresses;
    };
    const Case cases[] = {
        {kSingleReadAutoInit, 0xFFFE, 100, {0xFFFE, 0xFFFF, 0x0000, 0x0001}},
        {kSingleReadDecrement, 0x0001, 100, {0x0001, 0x0000, 0xFFFF, 0xFFFE}},
        // decrementing with auto-initialise over a two-byte block
        {static_cast<uint8_t>(kSingleReadDecrement | 0x10), 0x8000, 1, {0x8000, 0x7FFF, 0x8000, 0x7FFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << int{c.mode});
        I8237 dma;
        program(dma, 0, c.mode, c.start, c.count);
        dma.set_dreq(0, true);
        std::vector<uint16_t> got;
        for (size_t i = 0; i < c.addresses.size(); ++i) got.push_back(dma.acknowledge(0)->address);
        EXPECT_EQ(got, c.addresses);
    }
}

// --- Runs of cycles --------------------------------------------------------------

// A run ends at the latest with the byte of terminal count or the last one
// before the address wraps, is a whole number of units, and leaves the
// channel as the same number of single acknowledges do.
TEST(I8237Runs, EndAtTerminalCountOrTheWrapAndEqualSingleCycles) {
    struct Case {
        const char* what;
        uint8_t mode;
        uint16_t start;
        uint16_t count;  // as programmed: bytes - 1
        uint32_t max, unit;
        uint32_t bytes;  // the run granted
    };
    const Case cases[] = {
        {"up to max", kSingleReadAutoInit, 0x1000, 5511, 2756, 4, 2756},
        {"whole units only", kSingleReadAutoInit, 0x1000, 5511, 2755, 4, 2752},
        {"the terminal count ends it", kSingleReadAutoInit, 0x1000, 99, 4096, 4, 100},
        {"terminal count inside a unit: the run stops before it", kSingleRead, 0x1000, 98, 4096, 4, 96},
        {"the wrap ends it", kSingleReadAutoInit, 0xFFF0, 1000, 4096, 1, 16},
        {"counting down, the wrap below 0", kSingleReadDecrement, 0x0007, 1000, 4096, 2, 8},
        {"a unit longer than the rest", kSingleRead, 0x1000, 2, 4096, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        I8237 runs, singles;
        for (I8237* dma : {&runs, &singles}) {
            program(*dma, 1, c.mode, c.start, c.count);
            dma->set_dreq(1, true);
        }
        const auto run = runs.run_limit(1, c.max, c.unit);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->bytes, c.bytes);
        EXPECT_EQ(run->address, c.start);
        EXPECT_EQ(run->transfer, Transfer::read);
        runs.serve_run(1, run->bytes);
        for (uint32_t i = 0; i < c.bytes; ++i) ASSERT_TRUE(singles.acknowledge(1).has_value());
        EXPECT_EQ(read_word(runs, address_port(1)), read_word(singles, address_port(1)));
        EXPECT_EQ(read_word(runs, count_port(1)), read_word(singles, count_port(1)));
        EXPECT_EQ(runs.read(kStatus), singles.read(kStatus));                            // terminal count and requests
        EXPECT_EQ(runs.acknowledge(1).has_value(), singles.acknowledge(1).has_value());  // masked after TC?
    }
}

TEST(I8237Runs, NoneWhereNoSingleCycleWouldBeGranted) {
    I8237 dma;
    program(dma, 1, kSingleReadAutoInit, 0x1000, 100);
    EXPECT_FALSE(dma.run_limit(1, 64, 1)) << "no DREQ";
    dma.set_dreq(1, true);
    dma.write(kSingleMask, 0x05);
    EXPECT_FALSE(dma.run_limit(1, 64, 1)) << "masked";
    dma.write(kSingleMask, 0x01);
    dma.write(kCommand, 0x04);
    EXPECT_FALSE(dma.run_limit(1, 64, 1)) << "controller disabled";
    dma.write(kCommand, 0x00);
    EXPECT_EQ(dma.run_limit(1, 64, 1)->bytes, 64u);
}

// --- Hold request and cascade --------------------------------------------------------

// HRQ rises for a DREQ the controller would answer: unmasked, controller
// enabled, in the sense the command selects.
TEST(I8237Hold, HoldRequestFollowsTheRequestsTheControllerAnswers) {
    I8237 dma;
    std::vector<bool> told;
    dma.on_hold_request = [&](bool level) { told.push_back(level); };
    program(dma, 1, kSingleReadAutoInit, 0x1000, 100);
    dma.set_dreq(1, true);
    dma.write(kSingleMask, 0x05);  // masked
    dma.write(kSingleMask, 0x01);
    dma.write(kCommand, 0x04);  // controller disabled
    dma.write(kCommand, 0x40);  // enabled, DREQ active low: a high pin asks for nothing
    dma.write(kCommand, 0x00);
    dma.set_dreq(1, false);
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_FALSE(dma.hold_request());
}

// Without HLDA no cycle comes, whatever the channel; the bytes wait.
TEST(I8237Hold, NoCycleWithoutHoldAcknowledge) {
    I8237 dma;
    bool hlda = false;
    dma.hold_acknowledged = [&] { return hlda; };
    program(dma, 1, kSingleReadAutoInit, 0x1000, 100);
    dma.set_dreq(1, true);
    EXPECT_TRUE(dma.hold_request());
    EXPECT_FALSE(dma.acknowledge(1));
    EXPECT_FALSE(dma.run_limit(1, 64, 1));
    hlda = true;
    EXPECT_EQ(dma.acknowledge(1)->address, 0x1000) << "the first byte is still the first";
}

// The AT's pair: the first controller's HRQ is the second's DREQ 4, and the
// second passes HLDA on only through channel 4 in cascade mode, unmasked,
// with the controller enabled and DREQ sensed active high.
TEST(I8237Hold, TheSecondControllersChannelFourGatesTheFirstsCycles) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint8_t>> second;  // writes to the second controller
        bool served;
        uint8_t second_status;  // request bits 4-7 as the second senses its DREQ pins
    };
    const Case cases[] = {
        {"cascade, unmasked", {}, true, 0x10},
        {"channel 4 masked", {{kSingleMask, 0x04}}, false, 0x10},
        {"channel 5 masked", {{kSingleMask, 0x05}}, true, 0x10},
        {"channel 4 masked and cleared", {{kSingleMask, 0x04}, {kSingleMask, 0x00}}, true, 0x10},
        {"every channel masked", {{kWriteAllMask, 0x0F}}, false, 0x10},
        {"controller disabled", {{kCommand, 0x04}}, false, 0x10},
        {"master clear", {{kMasterClear, 0x00}}, false, 0x10},
        {"DREQ active low", {{kCommand, 0x40}}, false, 0xE0},  // the idle low pins of 5-7 read as requests
        {"channel 4 in single mode", {{kSingleMask, 0x04}, {kMode, 0x40}, {kSingleMask, 0x00}}, false, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I8237 first, second;
        first.on_hold_request = [&](bool level) { second.set_dreq(0, level); };
        first.hold_acknowledged = [&] { return second.cascade_acknowledges(0); };
        second.write(kMode, 0xC0);  // as the BIOS leaves it
        second.write(kSingleMask, 0x00);
        program(first, 1, kSingleReadAutoInit, 0x1000, 100);
        for (const auto& [offset, value] : c.second) second.write(offset, value);
        first.set_dreq(1, true);
        EXPECT_EQ(first.acknowledge(1).has_value(), c.served);
        EXPECT_EQ(first.run_limit(1, 64, 1).has_value(), c.served);
        EXPECT_EQ(second.read(kStatus), c.second_status);
    }
}

// --- Page registers ------------------------------------------------------------

TEST(DmaPageRegisters, LatchesAndTheAtChannelMap) {
    sim::DmaPageRegisters pages;
    for (uint16_t off = 0; off < 16; ++off) EXPECT_EQ(pages.read(off), 0);
    for (uint16_t off = 0; off < 16; ++off) pages.write(off, static_cast<uint8_t>(0xA0 + off));
    for (uint16_t off = 0; off < 16; ++off) EXPECT_EQ(pages.read(off), 0xA0 + off);

    EXPECT_EQ(pages.page_for_channel(0), 0xA7);  // port 0x87
    EXPECT_EQ(pages.page_for_channel(1), 0xA3);  // port 0x83
    EXPECT_EQ(pages.page_for_channel(2), 0xA1);  // port 0x81
    EXPECT_EQ(pages.page_for_channel(3), 0xA2);  // port 0x82
    EXPECT_EQ(pages.page_for_channel(4), 0xAF);  // port 0x8F
    EXPECT_EQ(pages.page_for_channel(5), 0xAB);  // port 0x8B
    EXPECT_EQ(pages.page_for_channel(6), 0xA9);  // port 0x89
    EXPECT_EQ(pages.page_for_channel(7), 0xAA);  // port 0x8A

    sim::Snapshot snap;
    pages.snapshot(snap);
    const sim::Snapshot expected = {{"dma.ch0.page", 0xA7}, {"dma.ch1.page", 0xA3}, {"dma.ch2.page", 0xA1},
                                    {"dma.ch3.page", 0xA2}, {"dma.ch4.page", 0xAF}, {"dma.ch5.page", 0xAB},
                                    {"dma.ch6.page", 0xA9}, {"dma.ch7.page", 0xAA}};
    EXPECT_EQ(snap, expected);
}

}  // namespace
