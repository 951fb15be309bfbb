// The Intel 8237A DMA controller, four 8-bit channels, at register offsets
// 0-15. It produces 16-bit addresses only: the page is the machine's.
//
// Transfers are served one byte per acknowledge in every mode: the machine
// asks for one cycle at a time while the device holds DREQ, which is how a
// single-mode channel behaves and is close enough for demand and block mode.
// A run of cycles in a row, which changes nothing that the cycles one by one
// would not, can be granted at once: it ends at the latest with the byte of
// terminal count or with the address's wrap.
// Memory-to-memory transfers, compressed timing and rotating priority are
// accepted in the command register but not modelled.
//
// The bus: HRQ, the hold request, is an output; HLDA, its acknowledge, an
// input. A controller grants no cycle while its HRQ is not acknowledged. On
// an AT the first controller's HRQ is the second's DREQ 4, and the second
// acknowledges it (passes HLDA down) only through a channel in cascade mode,
// unmasked, with the controller enabled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/port_device.h"

namespace sim {

class I8237 final : public PortDevice {
public:
    static constexpr int kChannels = 4;

    // In the datasheet's words: write = device to memory, read = memory to device.
    enum class Transfer { verify, write, read };

    struct Cycle {
        uint16_t address;
        Transfer transfer;
        bool terminal_count;  // this byte ended the block
    };

    I8237();

    // Power-on: every register zero, then a master clear (all channels masked).
    void reset();

    // Offsets 9-12, 14 and 15 are write-only; reading them gives the open bus.
    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    void set_dreq(int channel, bool level);

    // HRQ: some channel asks for the bus (a DREQ that is not masked, or a
    // software request of a block-mode channel) while the controller is
    // enabled. Told at every change.
    std::function<void(bool)> on_hold_request;
    bool hold_request() const { return s_.hold_request; }
    // HLDA, asked for before every cycle; unset: always acknowledged.
    std::function<bool()> hold_acknowledged;
    // Whether the controller passes HLDA on through this cascade channel:
    // cascade mode, unmasked, its DREQ active, the controller enabled.
    bool cascade_acknowledges(int channel) const;

    // One DACK byte cycle, or nullopt when the channel cannot be served now:
    // no request, channel masked, controller disabled, cascade mode, or HRQ
    // not acknowledged.
    std::optional<Cycle> acknowledge(int channel);

    // The longest run of cycles the channel can be served now, up to max
    // bytes and a whole number of units, that ends at the latest with the
    // byte of terminal count or with the wrap of its address: the first
    // byte's address, the transfer type, the bytes (0 when not one unit fits)
    // and the direction of the addresses. nullopt when it cannot be served.
    struct Run {
        uint16_t address;
        Transfer transfer;
        uint32_t bytes;
        bool decrement;
    };
    std::optional<Run> run_limit(int channel, uint32_t max, uint32_t unit) const;
    // Serves a run that run_limit allowed, as that many acknowledges in a row.
    void serve_run(int channel, uint32_t bytes);
    // What a careless driver does to the chip: a register of a running
    // channel written, or a 16-bit register reached with the flip-flop in a
    // state that the driver did not set. The chip carries on regardless.
    enum class Misuse { programmed_unmasked, flip_flop_never_cleared, flip_flop_at_high_byte };
    std::function<void(Misuse, int channel)> on_misuse;

    // One channel's registers as they stand, for the machine's checks.
    struct ChannelView {
        uint16_t base_address, base_count, address, count;
        uint8_t mode;
        bool masked;
    };
    ChannelView channel(int channel) const;
    uint8_t masks() const { return s_.mask; }  // bit n: channel n masked

    // "dma.chN.mask|mode|base_address|base_count|address|count", "dma.command",
    // "dma.status"; the status is shown without clearing anything. The
    // second controller of an AT names its channels from 4 and its own
    // registers "dma2.command", "dma2.status".
    void snapshot(Snapshot& out, int first_channel = 0, const char* unit = "dma") const;

private:
    struct Channel {
        uint16_t base_address = 0;
        uint16_t base_count = 0;
        uint16_t address = 0;
        uint16_t count = 0;
        uint8_t mode = 0;  // as last written for this channel
    };

    struct State {
        std::array<Channel, kChannels> channels{};
        uint8_t command = 0;
        uint8_t terminal_count = 0;  // status bits 0-3
        uint8_t request = 0;         // software request register, bits 0-3
        uint8_t mask = 0;            // bits 0-3
        uint8_t dreq = 0;            // DREQ pin levels, bits 0-3
        uint8_t temporary = 0;
        bool high_byte = false;          // the byte-pointer flip-flop
        bool flip_flop_cleared = false;  // written by the program since power-on
        int last_word_offset = -1;       // the 16-bit register that the last byte went to
        bool hold_request = false;       // HRQ
    };
    void word_access_check(uint16_t offset);
    void misuse(Misuse what, int channel) const {
        if (on_misuse) on_misuse(what, channel);
    }

    uint8_t read_word_register(uint16_t offset);
    void write_word_register(uint16_t offset, uint8_t value);
    void write_mask(uint8_t value);
    void write_request(uint8_t value);
    void master_clear();
    uint8_t status() const;
    uint8_t dreq_active() const;
    uint8_t requesting() const;
    bool asking(int channel) const;
    bool served(int channel) const;
    void end_of_block(int channel);
    void update_hold_request();

    State s_;
};

}  // namespace sim
