// The board set of the simulated PC/AT: the chips, the one function that
// says what answers at each port (map_ports), the interrupt and DMA request
// lines between them, the DMA acknowledge glue between the codec, the DMA
// controller and memory, and one function for a channel's physical address.
// What the chips report of a driver's mistakes goes to the protocol rules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "sim/board_controller.h"
#include "sim/checker.h"
#include "sim/clock.h"
#include "sim/codec.h"
#include "sim/dma_page.h"
#include "sim/i8237.h"
#include "sim/i8254.h"
#include "sim/i8259.h"
#include "sim/machine_config.h"
#include "sim/memory.h"
#include "sim/port_bus.h"
#include "sim/processor_side.h"
#include "sim/store_watch.h"

namespace sim {

// The second DMA controller's wiring: its A0-A3 on the bus's A1-A4.
class EvenPortsOf final : public PortDevice {
public:
    explicit EvenPortsOf(PortDevice& chip) : chip_(chip) {}
    // Out of line, so that no bus access elsewhere is compiled around a guess
    // that it reaches this chip.
    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

private:
    PortDevice& chip_;
};

class Board final : private CodecBus {
public:
    static constexpr Nanos kSpuriousPeriod = 10'000'000;

    // The chips at power-on, wired, on clock; the codec plays to sink and
    // captures from input. The rules hear of every mistake the chips see.
    Board(const MachineConfig& config, Clock& clock, audio::AudioSink& sink, audio::InputSource& input, Checker& rules,
          Attention& attention);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Every port range of the machine; false, with one line in error, when
    // two overlap.
    bool map_ports(std::string& error);
    // The board controller's index port: a driver's settle delay reads there
    // a hundred thousand times, which skip the bus's look-up.
    uint16_t controller_index_port() const { return controller_index_port_; }

    uint8_t read(uint16_t port) const { return bus_.read(port); }
    bool steady_read(uint16_t port) const { return bus_.steady_read(port); }
    void write(uint16_t port, uint8_t value) const { bus_.write(port, value); }

    // The controllers' INT, and the two INTA cycles through the pair.
    bool interrupt_requested() const { return master_.int_output(); }
    Delivery acknowledge();
    // Whether the CPU samples INT now (ProcessorSide::samples_int).
    void set_cpu_samples_int(std::function<bool()> sampled);
    // A line held high or low from outside, for tests.
    void set_test_irq(int line, bool level);

    // The physical address that channel's address register gives, with its
    // page register. The 8237 drives A0-A15; the page register drives A16-A23
    // and never advances. The second controller counts words: A1-A16, page
    // bits 7-1.
    uint32_t physical_address(int channel, uint16_t address) const {
        if (channel >= 4) return uint32_t{pages_.page_for_channel(channel) & 0xFEu} << 16 | uint32_t{address} << 1;
        return uint32_t{pages_.page_for_channel(channel)} << 16 | address;
    }
    // The routed channel's block and the DMA's place in it; nullopt when the
    // codec's request is routed nowhere.
    std::optional<DmaPlace> dma_place() const;
    bool dma_routed() const { return routing_.dma >= 0; }
    // The routed channel's block (with its request routed).
    StoreWatch::Block routed_block() const {
        const I8237::ChannelView ch = dma_.channel(routing_.dma);
        const uint32_t block = physical_address(routing_.dma, ch.base_address);
        return StoreWatch::Block{block, block + uint32_t{ch.base_count} + 1};
    }
    std::optional<StoreWatch::Block> dma_block() const {
        if (!dma_routed()) return std::nullopt;
        return routed_block();
    }
    // The routed channel's block while the channel is unmasked, so that a
    // transfer from it may run.
    std::optional<StoreWatch::Block> open_block() const {
        if (!dma_routed() || dma_.channel(routing_.dma).masked) return std::nullopt;
        return routed_block();
    }

    // The masks that a program's write may change: each PIC's, and the DMA
    // channels' (bit n: channel n).
    std::array<uint8_t, 2> pic_masks() const { return {master_.mask(), slave_.mask()}; }
    uint8_t dma_masks() const { return static_cast<uint8_t>(dma_.masks() | dma2_.masks() << 4); }

    // Every register's and counter's line of the report, in its order, and
    // the registers that the close is judged for.
    void snapshot(Snapshot& out) const;
    void close_state(CloseState& out) const;

    PhysicalMemory& memory() { return memory_; }
    const PhysicalMemory& memory() const { return memory_; }
    StoreWatch& stores() { return stores_; }
    Codec& codec() { return codec_; }
    I8237& dma() { return dma_; }
    I8237& dma2() { return dma2_; }
    I8259& pic_master() { return master_; }
    I8259& pic_slave() { return slave_; }
    I8254& pit() { return pit_; }
    BoardController& board_controller() { return board_; }

private:
    // A glitch on the SpuriousIrq line every kSpuriousPeriod: the request is
    // gone before the CPU acknowledges it. It runs the codec up to each
    // glitch first, so that the line's level then decides.
    class Glitches final : public TimedChip {
    public:
        explicit Glitches(Board& board) : board_(board) {}
        Nanos next_event() const override { return next_; }
        void run_until(Nanos t) override;
        Nanos next_ = kNever;

    private:
        Board& board_;
    };

    void connect_lines();
    void drive_line(int line);
    void reroute(CodecRouting routing);
    void note_dma_read();
    void note_block_end(int channel, uint32_t bytes);

    // What the codec sees of the board.
    void set_irq(bool level) override;
    void set_drq(bool level) override;
    void misuse(CodecMisuse what) override;
    bool dack_read(uint8_t& byte) override;
    bool dack_write(uint8_t byte) override;
    int dma_run_limit(Direction direction, int max_bytes, int unit) override;
    const uint8_t* dack_read_run(uint8_t* scratch, int count) override;
    void dack_write_run(const uint8_t* bytes, int count) override;

    MachineConfig config_;
    uint16_t controller_first_;       // the board controller's first port, which map_ports gives it
    uint16_t controller_index_port_;  // and its index port
    Clock& clock_;
    Checker& rules_;
    PortBus bus_;
    PhysicalMemory memory_;
    StoreWatch stores_;
    I8259 master_{I8259::Role::master};
    I8259 slave_{I8259::Role::slave};
    I8237 dma_;
    I8237 dma2_;  // channels 4-7
    EvenPortsOf dma2_ports_{dma2_};
    I8254 pit_;
    DmaPageRegisters pages_;
    BoardController board_;
    Codec codec_;
    Glitches glitches_{*this};

    CodecRouting routing_;
    bool codec_irq_ = false;
    bool codec_drq_ = false;
    bool timer_out_ = false;
    std::array<bool, 16> test_irq_{};
    std::array<bool, 16> line_level_{};
    bool single_block_ended_ = false;  // the codec's channel masked itself at terminal count
    std::vector<uint8_t> reversed_;    // a run of a channel that counts its address down
};

}  // namespace sim
