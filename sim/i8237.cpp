#include "sim/i8237.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

// Register offsets. 0-7 are the channels' address and count registers.
constexpr uint16_t kLastWordRegister = 7;
constexpr uint16_t kStatusCommand = 8;  // read status, write command
constexpr uint16_t kRequest = 9;
constexpr uint16_t kSingleMask = 10;
constexpr uint16_t kMode = 11;
constexpr uint16_t kClearFlipFlop = 12;
constexpr uint16_t kTemporaryMasterClear = 13;  // read temporary, write master clear
constexpr uint16_t kClearMask = 14;
constexpr uint16_t kWriteAllMask = 15;
constexpr uint16_t kOffsetMask = 0x0F;

// Command register
constexpr uint8_t kCommandDisable = 0x04;
constexpr uint8_t kCommandDreqActiveLow = 0x40;

// Request and single mask registers: channel in bits 1-0, bit 2 sets.
constexpr uint8_t kChannelMask = 0x03;
constexpr uint8_t kSetBit = 0x04;

// Mode register
constexpr uint8_t kModeTransferMask = 0x0C;
constexpr uint8_t kModeVerify = 0x00;
constexpr uint8_t kModeWrite = 0x04;
constexpr uint8_t kModeRead = 0x08;
constexpr uint8_t kModeAutoInit = 0x10;
constexpr uint8_t kModeDecrement = 0x20;
constexpr uint8_t kModeSelectMask = 0xC0;
constexpr uint8_t kModeBlock = 0x80;
constexpr uint8_t kModeCascade = 0xC0;

// Status register: terminal count in bits 0-3, request in bits 4-7.
constexpr int kStatusRequestShift = 4;

constexpr uint8_t kAllChannels = 0x0F;
constexpr uint8_t kOpenBus = 0xFF;

constexpr uint8_t bit(int channel) { return static_cast<uint8_t>(1u << channel); }

I8237::Transfer transfer_of(uint8_t mode) {
    switch (mode & kModeTransferMask) {
        case kModeWrite: return I8237::Transfer::write;
        case kModeRead: return I8237::Transfer::read;
        case kModeVerify:
        default: return I8237::Transfer::verify;  // 11 is illegal: move nothing
    }
}

}  // namespace

I8237::I8237() { reset(); }

void I8237::reset() {
    const bool hold_request = s_.hold_request;
    s_ = State{};
    s_.hold_request = hold_request;  // so that its fall is told
    master_clear();
    update_hold_request();
}

// As the datasheet's reset: command, status, request, temporary and the
// flip-flop cleared, every channel masked; modes, addresses and counts kept.
void I8237::master_clear() {
    s_.command = 0;
    s_.terminal_count = 0;
    s_.request = 0;
    s_.temporary = 0;
    s_.high_byte = false;
    s_.mask = kAllChannels;
}

uint8_t I8237::read(uint16_t offset) {
    offset &= kOffsetMask;
    if (offset <= kLastWordRegister) return read_word_register(offset);
    if (offset == kStatusCommand) {
        const uint8_t value = status();
        s_.terminal_count = 0;
        return value;
    }
    if (offset == kTemporaryMasterClear) return s_.temporary;
    return kOpenBus;
}

void I8237::write(uint16_t offset, uint8_t value) {
    offset &= kOffsetMask;
    if (offset <= kLastWordRegister) return write_word_register(offset, value);
    switch (offset) {
        case kStatusCommand: s_.command = value; break;
        case kRequest: write_request(value); break;
        case kSingleMask: write_mask(value); break;
        case kMode:
            if (!(s_.mask & bit(value & kChannelMask))) misuse(Misuse::programmed_unmasked, value & kChannelMask);
            s_.channels[value & kChannelMask].mode = value;
            break;
        case kClearFlipFlop:
            s_.high_byte = false;
            s_.flip_flop_cleared = true;
            break;
        case kTemporaryMasterClear:
            master_clear();
            s_.flip_flop_cleared = true;
            break;
        case kClearMask: s_.mask = 0; break;
        case kWriteAllMask: s_.mask = value & kAllChannels; break;
        default: break;
    }
    update_hold_request();
}

// A 16-bit register begun with the flip-flop high gets its bytes swapped; one
// reached without any clear depends on whoever touched the chip last.
void I8237::word_access_check(uint16_t offset) {
    if (!s_.flip_flop_cleared) {
        misuse(Misuse::flip_flop_never_cleared, offset >> 1);
        s_.flip_flop_cleared = true;  // said once
    } else if (s_.high_byte && s_.last_word_offset != offset) {
        misuse(Misuse::flip_flop_at_high_byte, offset >> 1);
    }
    s_.last_word_offset = offset;
}

uint8_t I8237::read_word_register(uint16_t offset) {
    word_access_check(offset);
    const Channel& ch = s_.channels[offset >> 1];
    const uint16_t word = (offset & 1) ? ch.count : ch.address;
    const bool high = s_.high_byte;
    s_.high_byte = !high;
    return static_cast<uint8_t>(high ? word >> 8 : word & 0xFF);
}

// A write reaches the base and the current register together.
void I8237::write_word_register(uint16_t offset, uint8_t value) {
    word_access_check(offset);
    if (!(s_.mask & bit(offset >> 1))) misuse(Misuse::programmed_unmasked, offset >> 1);
    Channel& ch = s_.channels[offset >> 1];
    uint16_t& base = (offset & 1) ? ch.base_count : ch.base_address;
    const bool high = s_.high_byte;
    s_.high_byte = !high;
    base = high ? static_cast<uint16_t>((base & 0x00FF) | value << 8) : static_cast<uint16_t>((base & 0xFF00) | value);
    ((offset & 1) ? ch.count : ch.address) = base;
}

void I8237::write_mask(uint8_t value) {
    const uint8_t b = bit(value & kChannelMask);
    if (value & kSetBit) s_.mask |= b;
    else s_.mask &= ~b;
}

void I8237::write_request(uint8_t value) {
    const uint8_t b = bit(value & kChannelMask);
    if (value & kSetBit) s_.request |= b;
    else s_.request &= ~b;
}

void I8237::set_dreq(int channel, bool level) {
    if (channel < 0 || channel >= kChannels) return;
    if (level) s_.dreq |= bit(channel);
    else s_.dreq &= ~bit(channel);
    update_hold_request();
}

// DREQ in the sense that the command register selects.
uint8_t I8237::dreq_active() const {
    const uint8_t pins = (s_.command & kCommandDreqActiveLow) ? ~s_.dreq : s_.dreq;
    return static_cast<uint8_t>(pins & kAllChannels);
}

// Channels asking for service, by DREQ or by software request; the mask
// does not hide them.
uint8_t I8237::requesting() const { return dreq_active() | s_.request; }

uint8_t I8237::status() const { return static_cast<uint8_t>(s_.terminal_count | requesting() << kStatusRequestShift); }

// Software requests are not maskable but only a block-mode channel takes
// them; a disabled controller answers no request at all.
bool I8237::asking(int channel) const {
    const uint8_t b = bit(channel);
    const uint8_t mode = s_.channels[static_cast<size_t>(channel)].mode;
    if (s_.command & kCommandDisable) return false;
    if ((s_.request & b) && (mode & kModeSelectMask) == kModeBlock) return true;
    return (dreq_active() & b) && !(s_.mask & b);
}

// A cascade channel only passes the bus on; the cycles are the other chip's.
bool I8237::served(int channel) const {
    const uint8_t mode = s_.channels[static_cast<size_t>(channel)].mode;
    if ((mode & kModeSelectMask) == kModeCascade || !asking(channel)) return false;
    return !hold_acknowledged || hold_acknowledged();
}

bool I8237::cascade_acknowledges(int channel) const {
    if (channel < 0 || channel >= kChannels) return false;
    const uint8_t mode = s_.channels[static_cast<size_t>(channel)].mode;
    return (mode & kModeSelectMask) == kModeCascade && asking(channel);
}

void I8237::update_hold_request() {
    bool level = false;
    for (int channel = 0; channel < kChannels && !level; ++channel) level = asking(channel);
    if (level == s_.hold_request) return;
    s_.hold_request = level;
    if (on_hold_request) on_hold_request(level);
}

std::optional<I8237::Cycle> I8237::acknowledge(int channel) {
    if (channel < 0 || channel >= kChannels || !served(channel)) return std::nullopt;
    Channel& ch = s_.channels[static_cast<size_t>(channel)];
    Cycle cycle{ch.address, transfer_of(ch.mode), ch.count == 0};
    // The address wraps inside its 16 bits; the page register does not follow.
    ch.address = static_cast<uint16_t>((ch.mode & kModeDecrement) ? ch.address - 1 : ch.address + 1);
    ch.count = static_cast<uint16_t>(ch.count - 1);
    if (cycle.terminal_count) end_of_block(channel);
    return cycle;
}

std::optional<I8237::Run> I8237::run_limit(int channel, uint32_t max, uint32_t unit) const {
    if (channel < 0 || channel >= kChannels || !served(channel) || unit == 0) return std::nullopt;
    const Channel& ch = s_.channels[static_cast<size_t>(channel)];
    const bool decrement = ch.mode & kModeDecrement;
    const uint32_t to_terminal_count = uint32_t{ch.count} + 1;
    const uint32_t to_wrap = decrement ? uint32_t{ch.address} + 1 : 0x10000u - ch.address;
    const uint32_t bytes = std::min({max, to_terminal_count, to_wrap}) / unit * unit;
    return Run{ch.address, transfer_of(ch.mode), bytes, decrement};
}

void I8237::serve_run(int channel, uint32_t bytes) {
    if (bytes == 0) return;
    Channel& ch = s_.channels[static_cast<size_t>(channel)];
    const bool terminal_count = bytes == uint32_t{ch.count} + 1;
    const uint32_t step = (ch.mode & kModeDecrement) ? 0x10000u - bytes : bytes;
    ch.address = static_cast<uint16_t>(ch.address + step);
    ch.count = static_cast<uint16_t>(ch.count - bytes);
    if (terminal_count) end_of_block(channel);
}

void I8237::end_of_block(int channel) {
    const uint8_t b = bit(channel);
    Channel& ch = s_.channels[static_cast<size_t>(channel)];
    s_.terminal_count |= b;
    s_.request &= ~b;
    if (ch.mode & kModeAutoInit) {
        ch.address = ch.base_address;
        ch.count = ch.base_count;
    } else {
        s_.mask |= b;
    }
    update_hold_request();
}

I8237::ChannelView I8237::channel(int channel) const {
    const Channel& ch = s_.channels[static_cast<size_t>(channel & kChannelMask)];
    return ChannelView{ch.base_address, ch.base_count, ch.address,
                       ch.count,        ch.mode,       (s_.mask & bit(channel & kChannelMask)) != 0};
}

void I8237::snapshot(Snapshot& out, int first_channel, const char* unit) const {
    for (int n = 0; n < kChannels; ++n) {
        const Channel& ch = s_.channels[static_cast<size_t>(n)];
        const std::string p = "dma.ch" + std::to_string(first_channel + n) + ".";
        out.emplace_back(p + "mask", (s_.mask & bit(n)) ? 1u : 0u);
        out.emplace_back(p + "mode", ch.mode);
        out.emplace_back(p + "base_address", ch.base_address);
        out.emplace_back(p + "base_count", ch.base_count);
        out.emplace_back(p + "address", ch.address);
        out.emplace_back(p + "count", ch.count);
    }
    out.emplace_back(std::string(unit) + ".command", s_.command);
    out.emplace_back(std::string(unit) + ".status", status());
}

}  // namespace sim
