// The Intel 8259A programmable interrupt controller: offset 0 takes ICW1,
// OCW2 and OCW3 and reads IRR, ISR or the poll word; offset 1 takes ICW2-4
// during initialisation, OCW1 afterwards, and reads the mask.
//
// Modelled: edge and level triggering, cascade (master and slave roles),
// fixed and rotating priority, every OCW2 command, AEOI, poll mode, special
// mask mode, special fully nested mode (ICW4 bit 4: on a master, a request
// through a cascade line already in service passes), and the default IR7 of
// a request withdrawn after the CPU saw INT and before its acknowledge. A
// request withdrawn while the CPU does not sample INT (its interrupt flag
// clear, or a CPU between the points where it samples) is simply gone. Not modelled: 8080/8085 call vectors (every
// acknowledge gives the 8086 vector), buffered mode (its bits are kept).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/port_device.h"

namespace sim {

class I8259 final : public PortDevice {
public:
    enum class Role { master, slave };

    struct Ack {
        uint8_t vector;   // on a master's cascade line the slave supplies the real one
        bool cascade;     // the machine must run the slave's acknowledge next
        bool spurious;    // nothing left to grant: base+7, no in-service bit set
        bool in_service;  // the grant set an in-service bit that was clear (not in AEOI mode)
    };

    explicit I8259(Role role);

    // Power-on: nothing programmed. Until its initialisation words the chip
    // answers as one whose registers are all zero; the BIOS programs it
    // before any program runs.
    void reset();

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    // The IR0-7 input pins.
    void set_irq(int line, bool level);
    // A request that rises and falls while the CPU is already acknowledging
    // it, whatever the interrupt flag: the glitch that gives the default IR7.
    void glitch(int line);

    // Whether the CPU samples INT now; unset: always.
    std::function<bool()> cpu_samples_int;
    // An end of interrupt that found nothing in service to end.
    std::function<void()> on_idle_eoi;

    bool int_output() const { return s_.int_out; }
    std::function<void(bool)> on_int_change;

    // The INTA sequence.
    Ack acknowledge();

    uint32_t spurious_count() const { return s_.spurious; }
    uint8_t in_service() const { return s_.isr; }
    uint8_t mask() const { return s_.imr; }

    // prefix + ".imr", ".isr", ".irr".
    void snapshot(const std::string& prefix, Snapshot& out) const;

private:
    enum class InitStep { done, icw2, icw3, icw4 };

    struct State {
        uint8_t irr = 0;
        uint8_t isr = 0;
        uint8_t imr = 0;
        uint8_t lines = 0;      // input pin levels
        uint8_t withdrawn = 0;  // requests that fell after INT had signalled them
        uint8_t icw1 = 0;
        uint8_t vector_base = 0;
        uint8_t icw3 = 0;
        uint8_t icw4 = 0;
        InitStep init = InitStep::done;
        bool read_isr = false;  // OCW3 RIS: offset 0 reads ISR rather than IRR
        bool poll = false;      // OCW3 P: the next offset 0 read is a poll
        bool special_mask = false;
        bool rotate_on_aeoi = false;
        uint8_t lowest = 7;  // the line of lowest priority
        bool int_out = false;
        uint32_t spurious = 0;
    };

    void write_command(uint8_t value);
    void write_data(uint8_t value);
    void start_init(uint8_t icw1);
    void end_of_interrupt(uint8_t ocw2);
    void operation_control_3(uint8_t ocw3);
    uint8_t poll_read();

    int priority(int line) const;
    int highest(uint8_t bits) const;
    uint8_t blocking_isr() const;
    bool may_interrupt(int line) const;
    bool special_fully_nested() const;
    bool cascade_line(int line) const;
    int grantable() const;
    bool grant(int line);
    bool level_triggered() const;
    void update_int();

    Role role_;
    State s_;
    bool glitching_ = false;
};

}  // namespace sim
