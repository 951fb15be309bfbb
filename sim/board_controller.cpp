#include "sim/board_controller.h"

#include <cstdio>

namespace sim {

namespace {

constexpr int kRoutingRegister = 6;
constexpr uint8_t kRouteEnable = 0x80;   // bit 7: the register, not the jumpers, routes
constexpr uint8_t kRouteDmaMask = 0x30;  // bits 5-4: DMA channel
constexpr int kRouteDmaShift = 4;
constexpr uint8_t kRouteIrqMask = 0x06;  // bits 2-1: interrupt code
constexpr int kRouteIrqShift = 1;

// The class as the index port's upper nibble shows it.
constexpr uint8_t kClassNibble[3] = {0x0, 0x1, 0x8};

constexpr int kStandardLines[4] = {9, 5, 7, 10};
constexpr int kAltLines[4] = {9, 7, 5, 15};

// A cold board: every register clear, the codec routed by the jumpers.
constexpr std::array<uint8_t, 16> kPowerOn{};

}  // namespace

BoardController::BoardController(const BoardControllerConfig& config)
    : config_(config),
      class_bits_(static_cast<uint8_t>(
          kClassNibble[config.board_class < 0 || config.board_class > 2 ? 0 : config.board_class] << 4)) {
    reset();
}

void BoardController::reset() {
    regs_ = kPowerOn;
    index_ = 0;
    status_ = 0;
    index_read_ = index_readback();
}

uint8_t BoardController::read(uint16_t offset) {
    switch (offset) {
        case kStatusOffset: return status_;
        case kIndexOffset: return index_read_;
        case kDataOffset: return regs_[index_ & kIndexMask];
        default: return 0xFF;  // base+3 is not decoded
    }
}

void BoardController::override_index_read(std::optional<uint8_t> value) {
    forced_index_ = value;
    index_read_ = index_readback();
}

void BoardController::write(uint16_t offset, uint8_t value) {
    if (offset == kIndexOffset) {
        index_ = value;
        index_read_ = index_readback();
    } else if (offset == kDataOffset) write_register(value);
}

void BoardController::write_register(uint8_t value) {
    const int n = index_ & kIndexMask;
    const CodecRouting before = routing();
    regs_[n] = value;
    const CodecRouting after = routing();
    if (after != before && on_routing_change) on_routing_change(after);
}

CodecRouting BoardController::routing() const {
    const uint8_t r6 = regs_[kRoutingRegister];
    if (!(r6 & kRouteEnable) || config_.board_class == 2) return config_.jumpers;
    const int code = (r6 & kRouteIrqMask) >> kRouteIrqShift;
    const int* lines = config_.family == BoardFamily::alt ? kAltLines : kStandardLines;
    return CodecRouting{lines[code], (r6 & kRouteDmaMask) >> kRouteDmaShift};
}

void BoardController::snapshot(Snapshot& out) const {
    char name[16];
    for (int n = 0; n < 16; ++n) {
        std::snprintf(name, sizeof name, "board.r%02d", n);
        out.emplace_back(name, regs_[static_cast<size_t>(n)]);
    }
    const CodecRouting r = routing();
    out.emplace_back("board.route.irq", static_cast<uint32_t>(r.irq));
    out.emplace_back("board.route.dma", static_cast<uint32_t>(r.dma));
}

}  // namespace sim
