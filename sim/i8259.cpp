#include "sim/i8259.h"

namespace sim {

namespace {

constexpr uint16_t kAddressLine = 0x01;  // A0 is the chip's only address input

// ICW1 (offset 0, bit 4 set)
constexpr uint8_t kIcw1Select = 0x10;
constexpr uint8_t kIcw1LevelTriggered = 0x08;  // LTIM
constexpr uint8_t kIcw1Single = 0x02;          // SNGL: no ICW3
constexpr uint8_t kIcw1NeedsIcw4 = 0x01;       // IC4

// ICW2
constexpr uint8_t kIcw2VectorBits = 0xF8;  // T7-T3 in 8086 mode

// ICW4
constexpr uint8_t kIcw4AutoEoi = 0x02;
constexpr uint8_t kIcw4SpecialFullyNested = 0x10;  // SFNM

// OCW3 (offset 0, bits 4-3 = 01)
constexpr uint8_t kOcw3Select = 0x08;
constexpr uint8_t kOcw3EnableSpecialMask = 0x40;  // ESMM
constexpr uint8_t kOcw3SpecialMask = 0x20;        // SMM, honoured with ESMM
constexpr uint8_t kOcw3Poll = 0x04;
constexpr uint8_t kOcw3ReadRegister = 0x02;  // RR
constexpr uint8_t kOcw3ReadIsr = 0x01;       // RIS, honoured with RR

// OCW2 (offset 0, bits 4-3 = 00): R, SL and EOI in bits 7-5, level in 2-0
constexpr int kOcw2CommandShift = 5;
constexpr uint8_t kOcw2LevelMask = 0x07;
enum Ocw2Command : uint8_t {
    kClearRotateInAeoi = 0,
    kNonSpecificEoi = 1,
    kNoOperation = 2,
    kSpecificEoi = 3,
    kSetRotateInAeoi = 4,
    kRotateOnNonSpecificEoi = 5,
    kSetPriority = 6,
    kRotateOnSpecificEoi = 7,
};

// Poll word: bit 7 set when a request was granted, level in bits 2-0.
constexpr uint8_t kPollRequest = 0x80;

constexpr int kLines = 8;
constexpr int kDefaultLine = 7;  // the vector given when nothing is left to grant

constexpr uint8_t bit(int line) { return static_cast<uint8_t>(1u << line); }

}  // namespace

I8259::I8259(Role role) : role_(role) { reset(); }

void I8259::reset() {
    const bool was_high = s_.int_out;
    s_ = State{};
    if (was_high && on_int_change) on_int_change(false);
}

uint8_t I8259::read(uint16_t offset) {
    if (offset & kAddressLine) return s_.imr;
    if (s_.poll) return poll_read();
    return s_.read_isr ? s_.isr : s_.irr;
}

void I8259::write(uint16_t offset, uint8_t value) {
    if (offset & kAddressLine) write_data(value);
    else write_command(value);
}

void I8259::write_command(uint8_t value) {
    if (value & kIcw1Select) start_init(value);
    else if (value & kOcw3Select) operation_control_3(value);
    else end_of_interrupt(value);
}

void I8259::write_data(uint8_t value) {
    const bool single = s_.icw1 & kIcw1Single;
    const bool needs_icw4 = s_.icw1 & kIcw1NeedsIcw4;
    switch (s_.init) {
        case InitStep::icw2:
            s_.vector_base = value & kIcw2VectorBits;
            s_.init = !single ? InitStep::icw3 : needs_icw4 ? InitStep::icw4 : InitStep::done;
            return;
        case InitStep::icw3:
            s_.icw3 = value;
            s_.init = needs_icw4 ? InitStep::icw4 : InitStep::done;
            return;
        case InitStep::icw4:
            s_.icw4 = value;
            s_.init = InitStep::done;
            return;
        case InitStep::done:
            s_.imr = value;  // OCW1
            update_int();
            return;
    }
}

// ICW1 clears the mask, resets edge sensing (a line already high must fall
// and rise again), restores fixed priority, reads IRR and leaves special mask
// mode. Nothing stays in service across a re-initialisation either.
void I8259::start_init(uint8_t icw1) {
    s_.icw1 = icw1;
    s_.init = InitStep::icw2;
    s_.imr = 0;
    s_.isr = 0;
    s_.irr = level_triggered() ? s_.lines : 0;
    s_.withdrawn = 0;
    s_.lowest = kDefaultLine;
    s_.read_isr = false;
    s_.poll = false;
    s_.special_mask = false;
    s_.rotate_on_aeoi = false;
    if (!(icw1 & kIcw1NeedsIcw4)) s_.icw4 = 0;
    update_int();
}

void I8259::end_of_interrupt(uint8_t ocw2) {
    const int level = ocw2 & kOcw2LevelMask;
    const int top = highest(s_.isr);
    const int command = ocw2 >> kOcw2CommandShift;
    const bool non_specific = command == kNonSpecificEoi || command == kRotateOnNonSpecificEoi;
    const bool specific = command == kSpecificEoi || command == kRotateOnSpecificEoi;
    if (on_idle_eoi && ((non_specific && top < 0) || (specific && !(s_.isr & bit(level))))) on_idle_eoi();
    switch (command) {
        case kNonSpecificEoi:
            if (top >= 0) s_.isr &= ~bit(top);
            break;
        case kRotateOnNonSpecificEoi:
            if (top >= 0) {
                s_.isr &= ~bit(top);
                s_.lowest = static_cast<uint8_t>(top);
            }
            break;
        case kSpecificEoi: s_.isr &= ~bit(level); break;
        case kRotateOnSpecificEoi:
            s_.isr &= ~bit(level);
            s_.lowest = static_cast<uint8_t>(level);
            break;
        case kSetPriority: s_.lowest = static_cast<uint8_t>(level); break;
        case kSetRotateInAeoi: s_.rotate_on_aeoi = true; break;
        case kClearRotateInAeoi: s_.rotate_on_aeoi = false; break;
        case kNoOperation: break;
    }
    update_int();
}

void I8259::operation_control_3(uint8_t ocw3) {
    if (ocw3 & kOcw3Poll) s_.poll = true;
    if (ocw3 & kOcw3ReadRegister) s_.read_isr = ocw3 & kOcw3ReadIsr;
    if (ocw3 & kOcw3EnableSpecialMask) s_.special_mask = ocw3 & kOcw3SpecialMask;
    update_int();
}

// A poll read acts as the acknowledge, but reports "no request" instead of
// falling back to the default vector.
uint8_t I8259::poll_read() {
    s_.poll = false;
    s_.withdrawn = 0;
    const int line = grantable();
    if (line < 0) {
        update_int();
        return 0;
    }
    grant(line);
    update_int();
    return static_cast<uint8_t>(kPollRequest | line);
}

void I8259::set_irq(int line, bool level) {
    if (line < 0 || line >= kLines) return;
    const uint8_t b = bit(line);
    const bool was = s_.lines & b;
    if (level == was) return;
    if (level) {
        s_.lines |= b;
        s_.irr |= b;
    } else {
        // A CPU that has seen INT will still acknowledge; one that does not
        // sample it (interrupt flag clear) never begins, and the request is gone.
        const bool sampled = glitching_ || !cpu_samples_int || cpu_samples_int();
        if (sampled && s_.int_out && (s_.irr & b) && may_interrupt(line)) s_.withdrawn |= b;
        s_.lines &= ~b;
        s_.irr &= ~b;
    }
    update_int();
}

void I8259::glitch(int line) {
    set_irq(line, true);
    glitching_ = true;
    set_irq(line, false);
    glitching_ = false;
}

I8259::Ack I8259::acknowledge() {
    s_.withdrawn = 0;
    const int line = grantable();
    if (line < 0) {
        ++s_.spurious;
        update_int();
        return Ack{static_cast<uint8_t>(s_.vector_base + kDefaultLine), false, true, false};
    }
    const bool in_service = grant(line);
    const bool cascade = cascade_line(line);
    update_int();
    return Ack{static_cast<uint8_t>(s_.vector_base + line), cascade, false, in_service};
}

// True when the line went into service; a cascade line that special fully
// nested mode let in again was in service already.
bool I8259::grant(int line) {
    const uint8_t b = bit(line);
    s_.irr &= ~b;
    if (level_triggered()) s_.irr |= s_.lines & b;  // a level still high keeps requesting
    if (!(s_.icw4 & kIcw4AutoEoi)) {
        const bool was = s_.isr & b;
        s_.isr |= b;
        return !was;
    }
    if (s_.rotate_on_aeoi) s_.lowest = static_cast<uint8_t>(line);
    return false;
}

bool I8259::level_triggered() const { return s_.icw1 & kIcw1LevelTriggered; }

// 0 is the highest priority; the line after `lowest` has it.
int I8259::priority(int line) const { return (line - s_.lowest - 1) & (kLines - 1); }

int I8259::highest(uint8_t bits) const {
    for (int p = 0; p < kLines; ++p) {
        const int line = (s_.lowest + 1 + p) & (kLines - 1);
        if (bits & bit(line)) return line;
    }
    return -1;
}

// In special mask mode a masked level in service no longer holds off others.
uint8_t I8259::blocking_isr() const { return s_.special_mask ? static_cast<uint8_t>(s_.isr & ~s_.imr) : s_.isr; }

// In special fully nested mode a slave's line in service does not lock the
// slave out: its next request, of a higher level inside the slave, passes.
bool I8259::may_interrupt(int line) const {
    if (s_.imr & bit(line)) return false;
    const int top = highest(blocking_isr());
    if (top < 0 || priority(line) < priority(top)) return true;
    return line == top && special_fully_nested() && cascade_line(line);
}

bool I8259::special_fully_nested() const { return s_.icw4 & kIcw4SpecialFullyNested; }

bool I8259::cascade_line(int line) const {
    return role_ == Role::master && !(s_.icw1 & kIcw1Single) && (s_.icw3 & bit(line));
}

int I8259::grantable() const {
    const int line = highest(static_cast<uint8_t>(s_.irr & ~s_.imr));
    return line >= 0 && may_interrupt(line) ? line : -1;
}

void I8259::update_int() {
    const bool high = grantable() >= 0 || (s_.withdrawn & ~s_.imr) != 0;
    if (high == s_.int_out) return;
    s_.int_out = high;
    if (on_int_change) on_int_change(high);
}

void I8259::snapshot(const std::string& prefix, Snapshot& out) const {
    out.emplace_back(prefix + ".imr", s_.imr);
    out.emplace_back(prefix + ".isr", s_.isr);
    out.emplace_back(prefix + ".irr", s_.irr);
}

}  // namespace sim
