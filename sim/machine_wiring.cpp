// What answers where: every port range of the machine, and the lines
// between the chips (interrupt requests, DMA requests and acknowledges).
#include <algorithm>
#include <cstdio>

#include "sim/machine.h"
#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

bool Machine::map_ports(std::string& error) {
    struct Range {
        uint16_t first;
        uint16_t count;
        PortDevice* device;
        const char* name;
    };
    const Range ranges[] = {
        {kDmaPorts, kDmaPortCount, &dma_, "dma"},
        {kPicMasterPorts, kPicPortCount, &master_, "pic.master"},
        {kTimerPorts, kTimerPortCount, &pit_ports_, "timer"},
        {kDmaPagePorts, kDmaPagePortCount, &pages_, "dma.page"},
        {kDma2Ports, kDma2PortCount, &dma2_ports_, "dma2"},
        {kPicSlavePorts, kPicPortCount, &slave_, "pic.slave"},
        {static_cast<uint16_t>(config_.board_port + BoardController::kFirstOffset), BoardController::kPortCount,
         &board_, "board"},
        {config_.codec_port, kCodecPortCount, &*codec_ports_, "codec"},
    };
    for (const Range& r : ranges) {
        if (bus_.map(r.first, r.count, *r.device, r.name)) continue;
        char text[128];
        std::snprintf(text, sizeof text, "the %s ports at %04x overlap another chip or the end of the port space",
                      r.name, r.first);
        error = text;
        return false;
    }
    return true;
}

void Machine::connect_lines() {
    // As the BIOS leaves it: the second controller's channel 4 carries the
    // first controller's requests, in cascade mode and unmasked.
    dma2_.write(kDmaModeRegister, kDmaCascadeMode);
    dma2_.write(kDmaSingleMask, 0);
    // So every cycle of channels 0-3 waits for channel 4 to pass the bus on.
    dma_.on_hold_request = [this](bool level) { dma2_.set_dreq(kDmaCascadeChannel, level); };
    dma_.hold_acknowledged = [this] { return dma2_.cascade_acknowledges(kDmaCascadeChannel); };
    dma_.on_misuse = [this](I8237::Misuse what, int channel) { check_dma_misuse(what, channel); };
    dma2_.on_misuse = [this](I8237::Misuse what, int channel) { check_dma_misuse(what, channel + 4); };
    slave_.on_int_change = [this](bool level) { master_.set_irq(kCascadeLine, level); };
    for (I8259* pic : {&master_, &slave_}) {
        pic->cpu_samples_int = [this] { return cpu_.interrupt_flag(); };
        pic->on_idle_eoi = [this, pic] {
            check(Rule::extra_eoi, std::string("an end of interrupt to ") +
                                       (pic == &master_ ? "pic.master" : "pic.slave") + " with nothing in service: " +
                                       last_access());
        };
    }
    board_.on_routing_change = [this](CodecRouting r) { reroute(r); };
    pit_.on_out0_change = [this](bool level) {
        timer_out_ = level;
        drive_line(kTimerLine);
    };
    routing_ = board_.routing();
}

void Machine::drive_line(int line) {
    const bool level = test_irq_[static_cast<size_t>(line)] || (codec_irq_ && routing_.irq == line) ||
                       (timer_out_ && line == kTimerLine);
    if (level == line_level_[static_cast<size_t>(line)]) return;
    line_level_[static_cast<size_t>(line)] = level;
    (line >= 8 ? slave_ : master_).set_irq(line & 7, level);
}

void Machine::set_test_irq(int line, bool level) {
    std::lock_guard lock(mutex_);
    if (line == kCascadeLine) line = kRedirectedIrq2;
    if (line < 0 || line > 15 || line == kCascadeLine) return;
    test_irq_[static_cast<size_t>(line)] = level;
    drive_line(line);
}

void Machine::reroute(CodecRouting routing) {
    const CodecRouting old = routing_;
    if (old.dma >= 0 && old.dma != routing.dma && codec_drq_) dma_.set_dreq(old.dma, false);
    routing_ = routing;
    if (routing_.dma >= 0 && codec_drq_) dma_.set_dreq(routing_.dma, true);
    if (old.irq >= 0) drive_line(old.irq);
    if (routing_.irq >= 0) drive_line(routing_.irq);
}

void Machine::set_irq(bool level) {
    if (level && !codec_irq_) note_codec_interrupt();
    codec_irq_ = level;
    if (routing_.irq >= 0) drive_line(routing_.irq);
}

void Machine::misuse(CodecMisuse what) {
    const std::string access = last_access();
    switch (what) {
        case CodecMisuse::protected_write:
            check(Rule::codec_mce_write, "a mode-change register written without MCE, ignored: " + access);
            return;
        case CodecMisuse::access_during_init:
            check(Rule::codec_init_access, "a codec access while INIT reads set, ignored: " + access);
            return;
        case CodecMisuse::enable_in_mce:
            check(Rule::codec_enable_in_mce, "playback or capture enabled while MCE is set: " + access);
            return;
        case CodecMisuse::mce_during_calibration:
            check(Rule::codec_calibration, "MCE changed while autocalibration runs: " + access);
            return;
    }
}

void Machine::set_drq(bool level) {
    codec_drq_ = level;
    if (routing_.dma >= 0) dma_.set_dreq(routing_.dma, level);
}

void Machine::check_dma_misuse(I8237::Misuse what, int channel) {
    char text[128];
    switch (what) {
        case I8237::Misuse::programmed_unmasked:
            std::snprintf(text, sizeof text, "channel %d programmed while unmasked: %s", channel,
                          last_access().c_str());
            check(Rule::dma_program_unmasked, text);
            return;
        case I8237::Misuse::flip_flop_never_cleared:
            std::snprintf(text, sizeof text, "a 16-bit register of channel %d without a clear of the flip-flop: %s",
                          channel, last_access().c_str());
            break;
        case I8237::Misuse::flip_flop_at_high_byte:
            std::snprintf(text, sizeof text, "a 16-bit register of channel %d begun at its high byte: %s", channel,
                          last_access().c_str());
            break;
    }
    check(Rule::dma_flip_flop, text);
}

uint32_t Machine::dma_address(const I8237::Cycle& cycle, int channel) const {
    // The 8237 drives A0-A15; the page register drives A16-A23 and never
    // advances. The second controller counts words: A1-A16, page bits 7-1.
    if (channel >= 4) return uint32_t{pages_.page_for_channel(channel) & 0xFEu} << 16 | uint32_t{cycle.address} << 1;
    return uint32_t{pages_.page_for_channel(channel)} << 16 | cycle.address;
}

// A cycle programmed for the other direction moves what the floating bus
// holds: the codec reads 0xFF, or its byte never reaches memory.
bool Machine::dack_read(uint8_t& byte) {
    if (routing_.dma < 0) {
        check(Rule::underrun, "the codec asked for a byte and its request is routed to no DMA channel");
        return false;
    }
    const auto cycle = dma_.acknowledge(routing_.dma);
    if (!cycle) {
        // The codec asks for a byte of its frame and none comes: the DAC underruns.
        char what[96];
        std::snprintf(what, sizeof what, "the codec asked channel %d for a byte and no DMA cycle came", routing_.dma);
        check(Rule::underrun, what);
        if (single_block_ended_ && dma_.channel(routing_.dma).masked) {
            char text[96];
            std::snprintf(text, sizeof text, "channel %d ended its block without auto-initialise; the codec asks on",
                          routing_.dma);
            check(Rule::dma_terminal_count, text);
        }
        single_block_ended_ = false;
        return false;
    }
    single_block_ended_ = cycle->terminal_count && !(dma_.channel(routing_.dma).mode & kDmaAutoInitMode);
    const uint32_t phys = dma_address(*cycle, routing_.dma);
    switch (cycle->transfer) {
        case I8237::Transfer::read:
            note_dma_read();
            byte = memory_.read(phys);
            break;
        case I8237::Transfer::write:
            memory_.write(phys, PortBus::kOpenBus);
            watch_.dma_wrote(phys, PortBus::kOpenBus);
            byte = PortBus::kOpenBus;
            break;
        case I8237::Transfer::verify: byte = PortBus::kOpenBus; break;
    }
    return true;
}

// A run moves memory in one block, in the order its cycles would: a channel
// that counts down reads and writes its bytes from the top.
int Machine::dma_run_limit(Direction direction, int max_bytes, int unit) {
    // A request that finds no cycle is a finding of the checker, which the
    // single cycles make: under the checker such frames go one by one.
    const int none = checker_.active() && direction == Direction::to_codec ? 0 : kNoCycle;
    if (routing_.dma < 0 || max_bytes <= 0 || unit <= 0) return none;
    const auto run = dma_.run_limit(routing_.dma, static_cast<uint32_t>(max_bytes), static_cast<uint32_t>(unit));
    if (!run) return none;
    // A cycle of the other type moves what the floating bus holds: that is
    // the single cycles' business.
    const auto wanted = direction == Direction::to_codec ? I8237::Transfer::read : I8237::Transfer::write;
    return run->transfer == wanted ? static_cast<int>(run->bytes) : 0;
}

const uint8_t* Machine::dack_read_run(uint8_t* scratch, int count) {
    const int channel = routing_.dma;
    const auto run = dma_.run_limit(channel, static_cast<uint32_t>(count), 1);
    const uint32_t phys = uint32_t{pages_.page_for_channel(channel)} << 16 | run->address;
    const auto bytes = static_cast<uint32_t>(count);
    note_dma_read();
    const I8237::ChannelView before = dma_.channel(channel);
    dma_.serve_run(channel, bytes);
    single_block_ended_ = bytes == uint32_t{before.count} + 1 && !(before.mode & kDmaAutoInitMode);
    if (!run->decrement) {
        if (const uint8_t* in_place = memory_.span(phys, bytes)) return in_place;
        memory_.read_block(phys, scratch, bytes);
    } else {
        memory_.read_block(phys - (bytes - 1), scratch, bytes);
        std::reverse(scratch, scratch + count);
    }
    return scratch;
}

void Machine::dack_write_run(const uint8_t* bytes, int count) {
    const int channel = routing_.dma;
    const auto run = dma_.run_limit(channel, static_cast<uint32_t>(count), 1);
    const uint32_t phys = uint32_t{pages_.page_for_channel(channel)} << 16 | run->address;
    const uint8_t* data = bytes;
    uint32_t first = phys;
    if (run->decrement) {
        reversed_.assign(bytes, bytes + count);
        std::reverse(reversed_.begin(), reversed_.end());
        data = reversed_.data();
        first = phys - static_cast<uint32_t>(count - 1);
    }
    memory_.write_block(first, data, static_cast<uint32_t>(count));
    // The DMA's own stores are no CPU's.
    for (int i = 0; i < count; ++i) watch_.dma_wrote(first + static_cast<uint32_t>(i), data[i]);
    const I8237::ChannelView before = dma_.channel(channel);
    dma_.serve_run(channel, static_cast<uint32_t>(count));
    single_block_ended_ = count == int{before.count} + 1 && !(before.mode & kDmaAutoInitMode);
}

bool Machine::dack_write(uint8_t byte) {
    if (routing_.dma < 0) return false;
    const auto cycle = dma_.acknowledge(routing_.dma);
    if (!cycle) return false;
    if (cycle->transfer == I8237::Transfer::write) {
        const uint32_t phys = dma_address(*cycle, routing_.dma);
        memory_.write(phys, byte);
        watch_.dma_wrote(phys, byte);
    }
    return true;
}

}  // namespace sim
