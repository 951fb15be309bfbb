// What answers where: every port range of the machine, and the lines
// between the chips (interrupt requests, DMA requests and acknowledges).
#include "sim/board.h"

#include <algorithm>
#include <cstdio>

#include "sim/pc_at.h"

namespace sim {

using namespace pc_at;

uint8_t EvenPortsOf::read(uint16_t offset) { return chip_.read(static_cast<uint16_t>(offset >> 1)); }

void EvenPortsOf::write(uint16_t offset, uint8_t value) { chip_.write(static_cast<uint16_t>(offset >> 1), value); }

Board::Board(const MachineConfig& config, Clock& clock, audio::AudioSink& sink, audio::InputSource& input,
             Checker& rules, Attention& attention)
    : config_(config),
      controller_first_(static_cast<uint16_t>(config.board_port + BoardController::kFirstOffset)),
      controller_index_port_(static_cast<uint16_t>(controller_first_ + BoardController::kIndexOffset)),
      clock_(clock),
      rules_(rules),
      stores_(attention),
      pit_(clock),
      board_(BoardControllerConfig{config.board_class, config.family, CodecRouting{config.wave_irq, config.dma}}),
      codec_(CodecConfig{config.codec_init_time, config.board_class != 0, config.frame_by_frame}, clock, *this, sink,
             input) {
    connect_lines();
    // In the order of their events at one step: a glitch looks at the
    // codec's line as of its own time.
    if (config.spurious_irq) {
        glitches_.next_ = kSpuriousPeriod;
        clock.add(glitches_);
    }
    clock.add(codec_);
    clock.add(pit_);
}

bool Board::map_ports(std::string& error) {
    struct Range {
        uint16_t first;
        uint16_t count;
        PortDevice* device;
        const char* name;
    };
    const Range ranges[] = {
        {kDmaPorts, kDmaPortCount, &dma_, "dma"},
        {kPicMasterPorts, kPicPortCount, &master_, "pic.master"},
        {kTimerPorts, kTimerPortCount, &pit_, "timer"},
        {kDmaPagePorts, kDmaPagePortCount, &pages_, "dma.page"},
        {kDma2Ports, kDma2PortCount, &dma2_ports_, "dma2"},
        {kPicSlavePorts, kPicPortCount, &slave_, "pic.slave"},
        {controller_first_, BoardController::kPortCount, &board_, "board"},
        {config_.codec_port, kCodecPortCount, &codec_, "codec"},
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

void Board::connect_lines() {
    // Every cycle of channels 0-3 waits for the second controller's channel
    // 4, which carries the first controller's requests, to pass the bus on.
    dma_.on_hold_request = [this](bool level) { dma2_.set_dreq(kDmaCascadeChannel, level); };
    dma_.hold_acknowledged = [this] { return dma2_.cascade_acknowledges(kDmaCascadeChannel); };
    dma_.on_misuse = [this](I8237::Misuse what, int channel) { rules_.dma_misuse(what, channel); };
    dma2_.on_misuse = [this](I8237::Misuse what, int channel) { rules_.dma_misuse(what, channel + 4); };
    slave_.on_int_change = [this](bool level) { master_.set_irq(kCascadeLine, level); };
    master_.on_idle_eoi = [this] { rules_.idle_end_of_interrupt("pic.master"); };
    slave_.on_idle_eoi = [this] { rules_.idle_end_of_interrupt("pic.slave"); };
    board_.on_routing_change = [this](CodecRouting r) { reroute(r); };
    pit_.on_out0_change = [this](bool level) {
        timer_out_ = level;
        drive_line(kTimerLine);
    };
    routing_ = board_.routing();
}

void Board::set_cpu_samples_int(std::function<bool()> sampled) {
    master_.cpu_samples_int = sampled;
    slave_.cpu_samples_int = std::move(sampled);
}

void Board::Glitches::run_until(Nanos t) {
    while (next_ <= t) {
        board_.codec_.run_until(next_);
        const int line = board_.config_.spurious_irq;
        I8259& pic = line >= 8 ? board_.slave_ : board_.master_;
        if (!board_.line_level_[static_cast<size_t>(line)]) pic.glitch(line & 7);
        next_ += kSpuriousPeriod;
    }
}

// ---- interrupt lines -------------------------------------------------------------

void Board::drive_line(int line) {
    const bool level = test_irq_[static_cast<size_t>(line)] || (codec_irq_ && routing_.irq == line) ||
                       (timer_out_ && line == kTimerLine);
    if (level == line_level_[static_cast<size_t>(line)]) return;
    line_level_[static_cast<size_t>(line)] = level;
    (line >= 8 ? slave_ : master_).set_irq(line & 7, level);
}

void Board::set_test_irq(int line, bool level) {
    if (line == kCascadeLine) line = kRedirectedIrq2;
    if (line < 0 || line > 15 || line == kCascadeLine) return;
    test_irq_[static_cast<size_t>(line)] = level;
    drive_line(line);
}

Delivery Board::acknowledge() {
    const I8259::Ack ack = master_.acknowledge();
    Delivery d{ack.vector};
    if (ack.in_service) d.master_line = ack.vector & 7;
    if (ack.cascade) {
        const I8259::Ack slave = slave_.acknowledge();
        d.vector = slave.vector;
        if (slave.in_service) d.slave_line = slave.vector & 7;
    }
    return d;
}

void Board::reroute(CodecRouting routing) {
    const CodecRouting old = routing_;
    if (old.dma >= 0 && old.dma != routing.dma && codec_drq_) dma_.set_dreq(old.dma, false);
    routing_ = routing;
    if (routing_.dma >= 0 && codec_drq_) dma_.set_dreq(routing_.dma, true);
    if (old.irq >= 0) drive_line(old.irq);
    if (routing_.irq >= 0) drive_line(routing_.irq);
}

void Board::set_irq(bool level) {
    if (level && !codec_irq_)
        if (const auto place = dma_place()) rules_.codec_interrupt(*place);
    codec_irq_ = level;
    if (routing_.irq >= 0) drive_line(routing_.irq);
}

void Board::set_drq(bool level) {
    codec_drq_ = level;
    if (routing_.dma >= 0) dma_.set_dreq(routing_.dma, level);
}

void Board::misuse(CodecMisuse what) { rules_.codec_misuse(what); }

// ---- DMA ----------------------------------------------------------------------------

std::optional<DmaPlace> Board::dma_place() const {
    if (routing_.dma < 0) return std::nullopt;
    const I8237::ChannelView ch = dma_.channel(routing_.dma);
    return DmaPlace{physical_address(routing_.dma, ch.base_address), uint32_t{ch.base_count} + 1,
                    static_cast<uint16_t>(ch.address - ch.base_address)};
}

void Board::note_dma_read() {
    if (!stores_.running()) stores_.start(dma_block());
    stores_.dma_read(std::max(clock_.now(), clock_.running_to()));
}

// A run of bytes, or one, that ended the block of a channel without
// auto-initialise: the channel has masked itself.
void Board::note_block_end(int channel, uint32_t bytes) {
    const I8237::ChannelView ch = dma_.channel(channel);
    single_block_ended_ = bytes == uint32_t{ch.count} + 1 && !(ch.mode & kDmaAutoInitMode);
}

// A cycle programmed for the other direction moves what the floating bus
// holds: the codec reads 0xFF, or its byte never reaches memory.
bool Board::dack_read(uint8_t& byte) {
    if (routing_.dma < 0) {
        rules_.dma_starved(-1, false);
        return false;
    }
    const auto cycle = dma_.acknowledge(routing_.dma);
    if (!cycle) {
        rules_.dma_starved(routing_.dma, single_block_ended_ && dma_.channel(routing_.dma).masked);
        single_block_ended_ = false;
        return false;
    }
    single_block_ended_ = cycle->terminal_count && !(dma_.channel(routing_.dma).mode & kDmaAutoInitMode);
    const uint32_t phys = physical_address(routing_.dma, cycle->address);
    switch (cycle->transfer) {
        case I8237::Transfer::read:
            note_dma_read();
            byte = memory_.read(phys);
            break;
        case I8237::Transfer::write:
            memory_.write(phys, PortBus::kOpenBus);
            stores_.dma_wrote(phys, PortBus::kOpenBus);
            byte = PortBus::kOpenBus;
            break;
        case I8237::Transfer::verify: byte = PortBus::kOpenBus; break;
    }
    return true;
}

bool Board::dack_write(uint8_t byte) {
    if (routing_.dma < 0) return false;
    const auto cycle = dma_.acknowledge(routing_.dma);
    if (!cycle) return false;
    if (cycle->transfer == I8237::Transfer::write) {
        const uint32_t phys = physical_address(routing_.dma, cycle->address);
        memory_.write(phys, byte);
        stores_.dma_wrote(phys, byte);
    }
    return true;
}

// A run moves memory in one block, in the order its cycles would: a channel
// that counts down reads and writes its bytes from the top.
int Board::dma_run_limit(Direction direction, int max_bytes, int unit) {
    // A request that finds no cycle is a finding of the checker, which the
    // single cycles make: under the checker such frames go one by one.
    const int none = rules_.active() && direction == Direction::to_codec ? 0 : kNoCycle;
    if (routing_.dma < 0 || max_bytes <= 0 || unit <= 0) return none;
    const auto run = dma_.run_limit(routing_.dma, static_cast<uint32_t>(max_bytes), static_cast<uint32_t>(unit));
    if (!run) return none;
    // A cycle of the other type moves what the floating bus holds: that is
    // the single cycles' business.
    const auto wanted = direction == Direction::to_codec ? I8237::Transfer::read : I8237::Transfer::write;
    return run->transfer == wanted ? static_cast<int>(run->bytes) : 0;
}

const uint8_t* Board::dack_read_run(uint8_t* scratch, int count) {
    const int channel = routing_.dma;
    const auto run = dma_.run_limit(channel, static_cast<uint32_t>(count), 1);
    const uint32_t phys = physical_address(channel, run->address);
    const auto bytes = static_cast<uint32_t>(count);
    note_dma_read();
    note_block_end(channel, bytes);
    dma_.serve_run(channel, bytes);
    if (!run->decrement) {
        if (const uint8_t* in_place = memory_.span(phys, bytes)) return in_place;
        memory_.read_block(phys, scratch, bytes);
    } else {
        memory_.read_block(phys - (bytes - 1), scratch, bytes);
        std::reverse(scratch, scratch + count);
    }
    return scratch;
}

void Board::dack_write_run(const uint8_t* bytes, int count) {
    const int channel = routing_.dma;
    const auto run = dma_.run_limit(channel, static_cast<uint32_t>(count), 1);
    const uint32_t phys = physical_address(channel, run->address);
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
    for (int i = 0; i < count; ++i) stores_.dma_wrote(first + static_cast<uint32_t>(i), data[i]);
    note_block_end(channel, static_cast<uint32_t>(count));
    dma_.serve_run(channel, static_cast<uint32_t>(count));
}

// ---- the report -----------------------------------------------------------------------

void Board::snapshot(Snapshot& s) const {
    board_.snapshot(s);
    codec_.snapshot(s);
    master_.snapshot("pic.master", s);
    slave_.snapshot("pic.slave", s);
    s.emplace_back("pic.spurious", master_.spurious_count() + slave_.spurious_count());
    dma_.snapshot(s);
    dma2_.snapshot(s, 4, "dma2");
    pages_.snapshot(s);
}

void Board::close_state(CloseState& out) const {
    for (size_t i = 0; i < kRestoredBoardRegisters.size(); ++i) out.board[i] = board_.reg(kRestoredBoardRegisters[i]);
    for (size_t i = 0; i < kRestoredCodecRegisters.size(); ++i)
        out.codec[i] = codec_.register_at(kRestoredCodecRegisters[i]);
    out.imr = pic_masks();
    out.dma_masks = dma_masks();
}

}  // namespace sim
