// The 8259 pair driven through its two ports, its IR pins and INTA alone.
#include "sim/i8259.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

using sim::I8259;
using Role = I8259::Role;

// The chip's A0 input: offset 0 is the command port (0x20 / 0xA0), 1 the
// data port (0x21 / 0xA1).
constexpr uint16_t kCommand = 0;
constexpr uint16_t kData = 1;

constexpr uint8_t kOcw3ReadIrr = 0x0A;
constexpr uint8_t kOcw3ReadIsr = 0x0B;
constexpr uint8_t kNonSpecificEoi = 0x20;

uint8_t read_isr(I8259& pic) {
    pic.write(kCommand, kOcw3ReadIsr);
    return pic.read(kCommand);
}

uint8_t read_irr(I8259& pic) {
    pic.write(kCommand, kOcw3ReadIrr);
    return pic.read(kCommand);
}

// A controller as a PC/AT BIOS programs it, through its ports: ICW1 11h
// (edge-triggered, cascade, ICW4 follows), ICW2 the vectors 08h and 70h,
// ICW3 04h (the slave on IR2) and 02h (the slave's id), ICW4 01h (8086
// mode), then the masks B8h and 9Dh.
I8259 AtPic(Role role) {
    const bool master = role == Role::master;
    I8259 pic(role);
    pic.write(kCommand, 0x11);
    pic.write(kData, master ? 0x08 : 0x70);
    pic.write(kData, master ? 0x04 : 0x02);
    pic.write(kData, 0x01);
    pic.write(kData, master ? 0xB8 : 0x9D);
    return pic;
}

// Raises a line and takes it into service.
void serve_line(I8259& pic, int line) {
    pic.set_irq(line, true);
    const I8259::Ack ack = pic.acknowledge();
    ASSERT_FALSE(ack.spurious);
    ASSERT_EQ(ack.vector, 0x08 + line);
}

// --- Register behaviour, as scripts of port accesses -------------------------

struct Step {
    enum Kind { write, read, raise, lower, ack, int_is } kind;
    uint16_t where = 0;  // offset or line
    uint8_t value = 0;   // written, expected read, expected vector, or INT level
    bool spurious = false;
    bool cascade = false;
};

Step W(uint16_t offset, uint8_t v) { return {Step::write, offset, v}; }
Step R(uint16_t offset, uint8_t v) { return {Step::read, offset, v}; }
Step Hi(int line) { return {Step::raise, static_cast<uint16_t>(line)}; }
Step Lo(int line) { return {Step::lower, static_cast<uint16_t>(line)}; }
Step Ack(uint8_t vector, bool spurious = false) { return {Step::ack, 0, vector, spurious}; }
Step Int(bool high) { return {Step::int_is, 0, static_cast<uint8_t>(high)}; }

struct Script {
    const char* name;
    std::vector<Step> steps;
};

void run(const Script& script) {
    I8259 pic = AtPic(Role::master);
    for (size_t i = 0; i < script.steps.size(); ++i) {
        const Step& s = script.steps[i];
        SCOPED_TRACE(testing::Message() << script.name << " step " << i);
        switch (s.kind) {
            case Step::write: pic.write(s.where, s.value); break;
            case Step::read: EXPECT_EQ(pic.read(s.where), s.value); break;
            case Step::raise: pic.set_irq(s.where, true); break;
            case Step::lower: pic.set_irq(s.where, false); break;
            case Step::ack: {
                const I8259::Ack a = pic.acknowledge();
                EXPECT_EQ(a.vector, s.value);
                EXPECT_EQ(a.spurious, s.spurious);
                EXPECT_EQ(a.cascade, s.cascade);
                break;
            }
            case Step::int_is: EXPECT_EQ(pic.int_output(), s.value != 0); break;
        }
    }
}

TEST(I8259Registers, ScriptedPortBehaviour) {
    const std::vector<Script> scripts = {
        {"imr reads back what OCW1 wrote", {W(1, 0x5A), R(1, 0x5A), W(1, 0xA5), R(1, 0xA5)}},
        {"IRR latches a masked request; the falling line withdraws it",
         {W(1, 0xFF), Hi(3), R(0, 0x08), Int(false), W(0, 0x0A), R(0, 0x08), Lo(3), R(0, 0x00)}},
        {"OCW3 0x0B selects ISR until 0x0A, across mask reads",
         {W(1, 0x00), Hi(3), Ack(0x0B), W(0, 0x0B), R(0, 0x08), R(1, 0x00), R(0, 0x08), W(0, 0x0A), R(0, 0x00)}},
        {"re-initialisation clears the mask, selects IRR and moves the vectors",
         {W(1, 0x5A), W(0, 0x0B), W(0, 0x11), R(1, 0x00), W(1, 0x20), W(1, 0x04), W(1, 0x01), W(1, 0xFD), R(1, 0xFD),
          Hi(1), R(0, 0x02), Ack(0x21)}},
        {"single mode takes no ICW3", {W(0, 0x13), W(1, 0x40), W(1, 0x01), W(1, 0xFB), R(1, 0xFB), Hi(2), Ack(0x42)}},
        {"without IC4 the mask follows ICW3", {W(0, 0x10), W(1, 0x08), W(1, 0x04), W(1, 0x7F), R(1, 0x7F)}},
        {"ICW1 resets edge sensing: a line held high must rise again",
         {W(1, 0x00), Hi(4), Ack(0x0C), W(0, 0x11), W(1, 0x08), W(1, 0x04), W(1, 0x01), R(0, 0x00), Int(false), Lo(4),
          Hi(4), Int(true), Ack(0x0C)}},
        {"automatic EOI sets no in-service bit",
         {W(0, 0x11), W(1, 0x08), W(1, 0x04), W(1, 0x03), Hi(3), Ack(0x0B), W(0, 0x0B), R(0, 0x00)}},
        {"edge triggered: a line still high does not request again after EOI",
         {W(1, 0x00), Hi(3), Ack(0x0B), W(0, 0x20), Int(false), R(0, 0x00)}},
        {"level triggered: a line still high requests again after EOI",
         {W(0, 0x19), W(1, 0x08), W(1, 0x04), W(1, 0x01), Hi(3), Ack(0x0B), Int(false), W(0, 0x20), Int(true),
          Ack(0x0B)}},
        {"poll grants the highest request and reports none while it is in service",
         {W(1, 0x00), Hi(6), Hi(4), W(0, 0x0C), R(0, 0x84), W(0, 0x0B), R(0, 0x10), W(0, 0x0C), R(0, 0x00)}},
        {"set priority: after IR4 comes IR5", {W(1, 0x00), W(0, 0xC4), Hi(3), Hi(5), Ack(0x0D), W(0, 0x20), Ack(0x0B)}},
        {"rotate on non-specific EOI makes the served line lowest",
         {W(1, 0x00), Hi(1), Ack(0x09), W(0, 0xA0), Lo(1), Hi(0), Hi(7), Ack(0x0F), W(0, 0x0B), R(0, 0x80)}},
        {"special mask mode: masking the level in service lets lower ones in",
         {W(1, 0x00), Hi(3), Ack(0x0B), Hi(5), Int(false), W(0, 0x68), W(1, 0x08), Int(true), Ack(0x0D), W(0, 0x0B),
          R(0, 0x28)}},
    };
    for (const Script& s : scripts) run(s);
}

// --- State as the BIOS's initialisation words leave it ----------------------

TEST(I8259Reset, BiosVectorsAndMasks) {
    I8259 master = AtPic(Role::master);
    I8259 slave = AtPic(Role::slave);
    EXPECT_EQ(master.read(kData), 0xB8);
    EXPECT_EQ(slave.read(kData), 0x9D);
    EXPECT_EQ(master.read(kData) & 0x04, 0) << "the cascade input must be open";
    EXPECT_EQ(master.read(kCommand), 0x00) << "IRR after reset";
    EXPECT_EQ(read_isr(master), 0x00);
    EXPECT_FALSE(master.int_output());

    for (int line = 0; line < 8; ++line) {
        SCOPED_TRACE(line);
        I8259 m = AtPic(Role::master);
        I8259 s = AtPic(Role::slave);
        m.write(kData, 0x00);
        s.write(kData, 0x00);
        m.set_irq(line, true);
        s.set_irq(line, true);
        const I8259::Ack ma = m.acknowledge();
        EXPECT_EQ(ma.vector, 0x08 + line);
        EXPECT_EQ(ma.cascade, line == 2);
        const I8259::Ack sa = s.acknowledge();
        EXPECT_EQ(sa.vector, 0x70 + line);
        EXPECT_FALSE(sa.cascade) << "a slave never cascades";
    }
}

TEST(I8259Reset, SnapshotShowsMaskInServiceAndRequests) {
    I8259 pic = AtPic(Role::slave);
    pic.write(kData, 0x80);
    pic.set_irq(7, true);
    pic.set_irq(1, true);
    ASSERT_EQ(pic.acknowledge().vector, 0x71);
    sim::Snapshot snap;
    pic.snapshot("pic.slave", snap);
    const sim::Snapshot expected = {{"pic.slave.imr", 0x80}, {"pic.slave.isr", 0x02}, {"pic.slave.irr", 0x80}};
    EXPECT_EQ(snap, expected);
}

// --- Priority, in-service blocking and EOI ----------------------------------

TEST(I8259Priority, FixedOrderAndReRaiseAfterEoi) {
    I8259 pic = AtPic(Role::master);
    pic.write(kData, 0xFF);
    for (int line : {5, 3, 0}) pic.set_irq(line, true);
    pic.write(kData, 0x00);

    for (uint8_t vector : {0x08, 0x0B, 0x0D}) {
        ASSERT_TRUE(pic.int_output());
        EXPECT_EQ(pic.acknowledge().vector, vector);
        EXPECT_FALSE(pic.int_output()) << "lower requests wait for the EOI";
        pic.write(kCommand, kNonSpecificEoi);
    }
    EXPECT_FALSE(pic.int_output());
}

TEST(I8259Priority, InServiceBlocksItsLineAndLowerOnes) {
    I8259 pic = AtPic(Role::master);
    pic.write(kData, 0x00);
    pic.set_irq(3, true);
    ASSERT_EQ(pic.acknowledge().vector, 0x0B);

    pic.set_irq(3, false);
    pic.set_irq(3, true);
    pic.set_irq(4, true);
    EXPECT_FALSE(pic.int_output()) << "IR3 in service holds off IR3 and IR4";
    pic.set_irq(2, true);
    EXPECT_TRUE(pic.int_output()) << "IR2 nests above IR3";
    EXPECT_EQ(pic.acknowledge().vector, 0x0A);
    EXPECT_EQ(read_isr(pic), 0x0C);

    pic.write(kCommand, kNonSpecificEoi);  // ends IR2, the highest in service
    EXPECT_EQ(read_isr(pic), 0x08);
    EXPECT_FALSE(pic.int_output());
    pic.write(kCommand, kNonSpecificEoi);
    EXPECT_TRUE(pic.int_output());
    EXPECT_EQ(pic.acknowledge().vector, 0x0B) << "IR3 before IR4";
}

TEST(I8259Priority, EndOfInterruptCommands) {
    struct Case {
        uint8_t ocw2;
        uint8_t isr_after;
    };
    const Case cases[] = {
        {0x20, 0x08},  // non-specific: IR1, the highest in service
        {0x61, 0x08},  // specific IR1
        {0x63, 0x02},  // specific IR3, though IR1 ranks higher
        {0x65, 0x0A},  // specific IR5, not in service: nothing changes
        {0x40, 0x0A},  // no operation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "OCW2 0x" << std::hex << int{c.ocw2});
        I8259 pic = AtPic(Role::master);
        pic.write(kData, 0x00);
        ASSERT_NO_FATAL_FAILURE(serve_line(pic, 3));
        ASSERT_NO_FATAL_FAILURE(serve_line(pic, 1));
        ASSERT_EQ(read_isr(pic), 0x0A);
        pic.write(kCommand, c.ocw2);
        EXPECT_EQ(read_isr(pic), c.isr_after);
    }
}

// --- Withdrawn and masked requests ------------------------------------------

TEST(I8259Spurious, WithdrawnRequestGivesDefaultIr7WithoutInService) {
    for (int line : {5, 7}) {
        SCOPED_TRACE(line);
        I8259 pic = AtPic(Role::master);
        pic.write(kData, 0x00);
        pic.set_irq(line, true);
        ASSERT_TRUE(pic.int_output());
        pic.set_irq(line, false);
        EXPECT_TRUE(pic.int_output()) << "the CPU has been signalled already";

        const I8259::Ack ack = pic.acknowledge();
        EXPECT_EQ(ack.vector, 0x0F);
        EXPECT_TRUE(ack.spurious);
        EXPECT_FALSE(ack.cascade);
        EXPECT_EQ(read_isr(pic), 0x00) << "a handler tells a spurious IR7 by ISR bit 7";
        EXPECT_EQ(pic.spurious_count(), 1u);
        EXPECT_FALSE(pic.int_output());

        pic.set_irq(7, true);
        const I8259::Ack genuine = pic.acknowledge();
        EXPECT_EQ(genuine.vector, 0x0F);
        EXPECT_FALSE(genuine.spurious);
        EXPECT_EQ(read_isr(pic), 0x80);
        EXPECT_EQ(pic.spurious_count(), 1u);
    }
}

// The datasheet: the IR input must stay high until after the falling edge of
// the first INTA, else a default IR7 occurs "when the CPU acknowledges". A CPU
// whose interrupt flag is clear never begins that acknowledge.
TEST(I8259Spurious, ARequestWithdrawnBeforeAnyAcknowledgeIsGone) {
    struct Case {
        const char* name;
        bool cpu_samples;
        bool int_after;  // INT once the line has fallen
        uint8_t irr_after;
    };
    const Case cases[] = {
        {"interrupt flag clear: no acknowledge begins, the request is gone", false, false, 0x00},
        {"interrupt flag set: INT stays for the default IR7", true, true, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I8259 pic = AtPic(Role::master);
        bool samples = c.cpu_samples;
        pic.cpu_samples_int = [&] { return samples; };
        pic.write(kData, 0x00);
        pic.set_irq(5, true);
        ASSERT_TRUE(pic.int_output());
        pic.set_irq(5, false);
        EXPECT_EQ(pic.int_output(), c.int_after);
        EXPECT_EQ(read_irr(pic), c.irr_after);
        samples = true;  // STI: nothing is left to take, or only the default IR7
        EXPECT_EQ(pic.int_output(), c.int_after);
        EXPECT_EQ(pic.spurious_count(), 0u);
    }
    // The glitch is a request withdrawn during the acknowledge itself.
    I8259 pic = AtPic(Role::master);
    pic.cpu_samples_int = [] { return false; };
    pic.write(kData, 0x00);
    pic.glitch(5);
    EXPECT_TRUE(pic.int_output());
    const I8259::Ack ack = pic.acknowledge();
    EXPECT_EQ(ack.vector, 0x0F);
    EXPECT_TRUE(ack.spurious);
}

TEST(I8259Spurious, MaskingAfterSignallingDropsInt) {
    I8259 pic = AtPic(Role::master);
    std::vector<bool> edges;
    pic.on_int_change = [&](bool high) { edges.push_back(high); };
    pic.write(kData, 0x00);
    pic.set_irq(5, true);
    pic.write(kData, 0x20);
    EXPECT_EQ(edges, (std::vector<bool>{true, false}));

    const I8259::Ack late = pic.acknowledge();
    EXPECT_EQ(late.vector, 0x0F);
    EXPECT_TRUE(late.spurious);
    EXPECT_EQ(read_irr(pic), 0x20) << "the masked request stays latched";

    pic.write(kData, 0x00);
    EXPECT_TRUE(pic.int_output());
    EXPECT_EQ(pic.acknowledge().vector, 0x0D);
    EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false}));
}

TEST(I8259Spurious, MaskingKeepsIntForOtherRequestsAndDropsAWithdrawnOne) {
    I8259 pic = AtPic(Role::master);
    pic.write(kData, 0x00);
    pic.set_irq(5, true);
    pic.set_irq(6, true);
    pic.write(kData, 0x20);
    EXPECT_TRUE(pic.int_output());
    EXPECT_EQ(pic.acknowledge().vector, 0x0E);

    I8259 other = AtPic(Role::master);
    other.write(kData, 0x00);
    other.set_irq(4, true);
    other.set_irq(4, false);
    ASSERT_TRUE(other.int_output());
    other.write(kData, 0x10);
    EXPECT_FALSE(other.int_output());
}

// --- The cascaded pair -------------------------------------------------------

// Wired as on the AT board: the slave's INT drives the master's IR2.
struct PicPair {
    PicPair() {
        slave.on_int_change = [this](bool high) { master.set_irq(2, high); };
        master.write(kData, 0x00);
        slave.write(kData, 0x00);
    }
    PicPair(const PicPair&) = delete;
    PicPair& operator=(const PicPair&) = delete;

    // The CPU's acknowledge: the master, then the slave if the master says so.
    uint8_t acknowledge() {
        const I8259::Ack m = master.acknowledge();
        return m.cascade ? slave.acknowledge().vector : m.vector;
    }

    // A handler's EOIs: the slave's first for vectors 0x70-0x77.
    void end_of_interrupt(uint8_t vector) {
        if (vector >= 0x70) slave.write(kCommand, kNonSpecificEoi);
        master.write(kCommand, kNonSpecificEoi);
    }

    I8259 master = AtPic(Role::master);
    I8259 slave = AtPic(Role::slave);
};

class I8259Cascade : public testing::Test {
protected:
    PicPair pics;
    I8259& master = pics.master;
    I8259& slave = pics.slave;
};

TEST_F(I8259Cascade, SlaveRequestTravelsThroughIr2) {
    slave.set_irq(1, true);
    ASSERT_TRUE(master.int_output());
    const I8259::Ack m = master.acknowledge();
    EXPECT_TRUE(m.cascade);
    EXPECT_FALSE(m.spurious);
    const I8259::Ack s = slave.acknowledge();
    EXPECT_EQ(s.vector, 0x71);
    EXPECT_FALSE(s.spurious);
    EXPECT_EQ(read_isr(master), 0x04);
    EXPECT_EQ(read_isr(slave), 0x02);
    EXPECT_FALSE(master.int_output());

    pics.end_of_interrupt(0x71);
    EXPECT_EQ(read_isr(master), 0x00);
    EXPECT_EQ(read_isr(slave), 0x00);
}

TEST_F(I8259Cascade, SlaveLinesRankAtIr2) {
    struct Case {
        std::vector<int> master_lines, slave_lines;
        std::vector<uint8_t> order;
    };
    const std::vector<Case> cases = {
        {{3}, {7}, {0x77, 0x0B}},
        {{1}, {0}, {0x09, 0x70}},
        {{0, 7}, {1, 6}, {0x08, 0x71, 0x76, 0x0F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first vector 0x" << std::hex << int{c.order[0]});
        PicPair fresh;
        for (int line : c.master_lines) fresh.master.set_irq(line, true);
        for (int line : c.slave_lines) fresh.slave.set_irq(line, true);
        for (uint8_t vector : c.order) {
            ASSERT_TRUE(fresh.master.int_output());
            const uint8_t got = fresh.acknowledge();
            EXPECT_EQ(got, vector);
            fresh.end_of_interrupt(got);
        }
        EXPECT_FALSE(fresh.master.int_output());
    }
}

TEST_F(I8259Cascade, WithdrawnSlaveRequestIsSpuriousOnTheSlaveOnly) {
    slave.set_irq(7, true);
    slave.set_irq(7, false);
    ASSERT_TRUE(master.int_output());
    const I8259::Ack m = master.acknowledge();
    EXPECT_TRUE(m.cascade);
    EXPECT_FALSE(m.spurious);
    const I8259::Ack s = slave.acknowledge();
    EXPECT_EQ(s.vector, 0x77);
    EXPECT_TRUE(s.spurious);
    EXPECT_EQ(read_isr(slave), 0x00);
    EXPECT_EQ(read_isr(master), 0x04) << "the master took its cascade input into service";
    EXPECT_EQ(slave.spurious_count(), 1u);
    EXPECT_EQ(master.spurious_count(), 0u);
}

TEST_F(I8259Cascade, MaskingOnTheSlaveAfterSignallingIsSpuriousOnTheMaster) {
    slave.set_irq(3, true);
    ASSERT_TRUE(master.int_output());
    slave.write(kData, 0x08);
    EXPECT_FALSE(slave.int_output());
    EXPECT_TRUE(master.int_output()) << "IR2 fell after the master signalled the CPU";
    const I8259::Ack m = master.acknowledge();
    EXPECT_EQ(m.vector, 0x0F);
    EXPECT_TRUE(m.spurious);
    EXPECT_EQ(read_isr(master), 0x00);
}

// Special fully nested mode (ICW4 bit 4, on the master): with IRQ 13 in
// service, a request on IRQ 9 reaches the CPU through the cascade line that
// is in service already; in the fully nested mode the BIOS sets, it waits
// for the master's end of interrupt. A line of the master's own is never let
// in twice.
TEST_F(I8259Cascade, SpecialFullyNestedModeLetsTheSlavesHigherLinesThrough) {
    const struct {
        uint8_t icw4;
        bool nests;
    } cases[] = {{0x01, false}, {0x11, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ICW4 " << std::hex << int{c.icw4});
        PicPair pair;
        pair.master.write(kCommand, 0x11);  // ICW1: edge, cascade, ICW4 follows
        pair.master.write(kData, 0x08);     // ICW2: vectors 08h-0Fh
        pair.master.write(kData, 0x04);     // ICW3: the slave on IR2
        pair.master.write(kData, c.icw4);   // ICW4: 8086, and SFNM or not
        pair.master.write(kData, 0x00);     // OCW1: nothing masked
        ASSERT_EQ(read_isr(pair.master), 0x00);

        pair.slave.set_irq(5, true);  // IRQ 13
        ASSERT_EQ(pair.acknowledge(), 0x75);
        pair.slave.set_irq(1, true);  // IRQ 9
        EXPECT_TRUE(pair.slave.int_output());
        EXPECT_EQ(pair.master.int_output(), c.nests);
        if (c.nests) {
            const I8259::Ack m = pair.master.acknowledge();
            EXPECT_TRUE(m.cascade);
            EXPECT_FALSE(m.in_service) << "IR2 was in service already: the inner routine owes the master nothing";
            EXPECT_EQ(pair.slave.acknowledge().vector, 0x71);
            EXPECT_EQ(read_isr(pair.slave), 0x22);
            EXPECT_EQ(read_isr(pair.master), 0x04);
            // The inner routine ends IRQ 9 at the slave; IRQ 13 is still in
            // service there, so the master keeps IR2.
            pair.slave.write(kCommand, kNonSpecificEoi);
            EXPECT_EQ(read_isr(pair.slave), 0x20);
        }
        pair.end_of_interrupt(0x75);
        if (!c.nests) {
            ASSERT_TRUE(pair.master.int_output());
            EXPECT_EQ(pair.acknowledge(), 0x71);
            pair.end_of_interrupt(0x71);
        }
        EXPECT_EQ(read_isr(pair.slave), 0x00);
        EXPECT_EQ(read_isr(pair.master), 0x00);
        EXPECT_FALSE(pair.master.int_output());

        pair.master.set_irq(5, true);
        ASSERT_EQ(pair.acknowledge(), 0x0D);
        pair.master.set_irq(5, false);
        pair.master.set_irq(5, true);
        EXPECT_FALSE(pair.master.int_output()) << "IR5 is no cascade line";
    }
}

}  // namespace
