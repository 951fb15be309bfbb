// The board controller: status at base+2, index at base+4, data at base+5,
// sixteen registers. Register 6 routes the codec's DMA request and interrupt;
// while its bit 7 is clear (as at power-on) the jumpers do.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/port_device.h"

namespace sim {

// The board's own table from interrupt code to IRQ line; boards of the two
// families wire the codes differently.
enum class BoardFamily { standard, alt };

struct CodecRouting {
    int irq = -1;  // IRQ line of the codec's interrupt, -1 none
    int dma = -1;  // 8-bit DMA channel of its request, -1 none
    bool operator==(const CodecRouting&) const = default;
};

struct BoardControllerConfig {
    int board_class = 1;  // 0, 1 or 2
    BoardFamily family = BoardFamily::standard;
    CodecRouting jumpers{7, 1};  // in force while register 6 leaves routing off, and always on class 2
};

class BoardController final : public PortDevice {
public:
    // Offsets from the board's base port that the controller answers.
    static constexpr uint16_t kFirstOffset = 2;
    static constexpr uint16_t kPortCount = 4;  // base+2 .. base+5

    explicit BoardController(const BoardControllerConfig& config);
    void reset();

    // offset is relative to base+2.
    uint8_t read(uint16_t offset) override;
    // What the index port reads, kept: a driver's settle delay reads it a
    // hundred thousand times over.
    uint8_t index_read() const { return index_read_; }
    // Reading the index register does nothing but show it.
    bool steady_read(uint16_t offset) const override { return offset == kIndexOffset; }
    void write(uint16_t offset, uint8_t value) override;

    CodecRouting routing() const;
    std::function<void(CodecRouting)> on_routing_change;

    // For tests of a probe: what base+2 reads, and a forced read of base+4.
    void set_status(uint8_t value) { status_ = value; }
    void override_index_read(std::optional<uint8_t> value);
    uint8_t reg(int n) const { return regs_[static_cast<size_t>(n) & 0xF]; }

    void snapshot(Snapshot& out) const;

    static constexpr uint16_t kStatusOffset = 0;  // base+2
    static constexpr uint16_t kIndexOffset = 2;   // base+4
    static constexpr uint16_t kDataOffset = 3;    // base+5

private:
    static constexpr uint8_t kIndexMask = 0x0F;

    uint8_t index_readback() const {
        return forced_index_ ? *forced_index_ : static_cast<uint8_t>(class_bits_ | (index_ & kIndexMask));
    }
    void write_register(uint8_t value);

    BoardControllerConfig config_;
    uint8_t class_bits_ = 0;  // the index port's upper nibble, fixed by the class
    std::array<uint8_t, 16> regs_{};
    uint8_t index_ = 0;
    uint8_t status_ = 0;
    std::optional<uint8_t> forced_index_;
    uint8_t index_read_ = 0;  // index_readback(), kept
};

}  // namespace sim
