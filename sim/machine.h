// The simulated PC/AT as one object: it builds the parts from a machine file
// and hands out what the platform layers need. The parts are rooms of their
// own: the board (the chips and what answers at each port: board.h), the
// clock (clock.h, realtime.h), the BIOS (bios.h), the processor side
// (processor_side.h; host_cpu.h for tvplay's own code, processor.h for the
// x86 core) and the protocol rules (checker.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "sim/bios.h"
#include "sim/board.h"
#include "sim/checker.h"
#include "sim/clock.h"
#include "sim/host_cpu.h"
#include "sim/machine_config.h"
#include "sim/processor_side.h"
#include "sim/realtime.h"
#include "sim/trace.h"

namespace sim {

class Machine final : private Bios::Bus {
public:
    // Longest stretch one HLT of the host's program waits for an interrupt
    // before it gives the caller back control.
    static constexpr Nanos kHaltBound = 10'000'000;
    // Longest wait of a HLT inside an interrupt routine before the routine
    // counts as hung and the machine stops; the x86 core bounds its every
    // HLT, and interrupts disabled, by it too.
    static constexpr Nanos kHangBound = 2'000'000'000;
    // The exit status of a run that the machine stopped (fault()).
    static constexpr int kFaultExitStatus = 3;

    // Who runs the program: the host's own code through the platform
    // operations (tvplay), or a processor that runs it from the machine's
    // memory and attaches itself (the x86 core, for tvdos). For the latter
    // the machine has 1 MB of RAM, its timer runs as a BIOS leaves it, there
    // is no device thread, and a request waits in the interrupt controllers
    // for the processor's acknowledge.
    enum class Runner { host_program, x86_core };

    // Builds a machine at power-on, whose codec plays to audio's output and
    // captures from its input (the host's back-ends, which the caller opens:
    // audio/backends.h); nullptr and one line in error when the
    // configuration cannot be honoured (ports that overlap, a trace or
    // report file that cannot be created). program is the name that the
    // machine's lines on standard error begin with (a stop).
    static std::unique_ptr<Machine> create(const MachineConfig& config, audio::Services audio, std::string& error,
                                           Runner runner = Runner::host_program, std::string program = "tvplay");
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Places the program's DMA storage: the first object at the configured
    // physical address, any further one right after it.
    bool place_dma_storage(uint8_t* host, uint32_t bytes);
    // More RAM at phys, which the DMA controller reaches as it does the
    // first megabyte: extended memory that a memory manager shows the x86
    // core in its place. False when it would overlap memory already there.
    bool add_memory(uint32_t phys, uint8_t* host, uint32_t bytes) { return board_.memory().map(phys, host, bytes); }

    // ---- the platform operations of the host's program (hw/hw.h) -------------
    // The port accesses are also the x86 core's and the BIOS handlers'. A
    // read of the board controller's index port, which cannot stop the
    // machine, without a device thread, a trace or the DMA's moves to look at
    // and with no event in its cycle, is answered inline: most of a play's
    // reads are a driver's settle delay there. Everything else goes the
    // whole way, out of line.
    uint8_t port_read(uint16_t port) override {
        if (attention_.any()) [[unlikely]]
            return port_read_with_care(port);
        if (port != board_.controller_index_port()) [[unlikely]]
            return read_cycle(port);
        const uint8_t value = board_.board_controller().index_read();
        last_.read_done(port, value);
        if (!clock_.quiet_bus_cycle()) [[unlikely]]
            return end_read_cycle(value);
        if (board_.interrupt_requested()) [[unlikely]]
            return take_interrupts_after_read(value);
        return value;
    }
    void port_write(uint16_t port, uint8_t value) override;
    // Whether reads of port in a row may be taken together, as the x86 core
    // does for a delay loop: the chip says its read there is steady, and no
    // device thread or trace sees each read. The DMA's moves need no look:
    // the read before looked at them, and the DMA moves only at an event.
    bool steady_read(uint16_t port) const {
        return !realtime() && !attention_.has(Attention::device_thread) && !attention_.has(Attention::trace) &&
               board_.steady_read(port);
    }
    void disable_interrupts();
    void enable_interrupts();
    FarPtr get_vector(uint8_t n) const;
    void set_vector(uint8_t n, FarPtr p);
    FarPtr routine_address(Routine routine);
    std::optional<uint32_t> physical_of(const volatile void* host) const;
    void halt();
    void enable_interrupts_and_halt();
    uint32_t millis();

    // ---- the processor side -------------------------------------------------
    // A processor that runs the program from memory attaches itself before
    // it runs, and detaches when it goes: the vector table is then filled and
    // the state at power-on recorded; at detach the machine shuts down.
    void attach(ProcessorSide& cpu);
    void detach(ProcessorSide& cpu);
    bool interrupt_requested() const { return board_.interrupt_requested(); }
    // The soonest moment at which a chip's event is due: until then time
    // changes nothing but the clock.
    Nanos next_event_due() const { return clock_.next_due(); }
    // The two INTA cycles through the controller pair.
    Delivery acknowledge_cycles() { return board_.acknowledge(); }
    // A routine's entry and its IRET, traced as "int VV" and "iret"; at the
    // IRET the rules judge the end of interrupt that the routine owed.
    void routine_entered(const Delivery& d);
    void routine_returned(const Delivery& d);
    Bios& bios() { return bios_; }

    // The x86 core's side. Single-threaded: the core's thread is the only one.
    uint8_t* ram() { return board_.memory().ram(); }
    // The INTA cycles and the routine's entry, for the innermost routine
    // that interrupt_returned() ends.
    uint8_t acknowledge_interrupt();
    void interrupt_returned();
    // The core's routine at this depth (0 the outermost) will never return:
    // its frame was dropped.
    void interrupt_abandoned(size_t depth);
    // Told of the DMA's and the machine's own writes into memory (physical
    // addresses), which the x86 core may hold translated code of.
    void set_ram_write_hook(std::function<void(uint32_t, uint32_t)> hook) {
        board_.memory().set_ram_observer(std::move(hook));
    }
    // cli, sti and hlt as the core executes them; the stores told before
    // show first, as before the host program's.
    void record_cpu_event(TraceKind kind) {
        if (board_.stores().told()) watch_stores();
        trace_.record(clock_.now(), kind);
    }
    // The core's store into the DMA block that it watches (physical bytes).
    void cpu_stored(uint32_t phys, uint32_t bytes) { board_.stores().stored(phys, bytes); }
    // An instruction's time under the virtual clock; under the real-time
    // clock the chips catch up with the host's clock now and then instead.
    void advance_cpu(Nanos elapsed) {
        if (realtime()) {
            realtime_.instruction(cpu_->in_routine());
            return;
        }
        clock_.advance_to(clock_.now() + elapsed);
    }
    // A HLT: with interrupts disabled, where a real PC hangs, the machine
    // stops, as for a HLT of the host's program; else time runs until a
    // request is there (true) or for bound (false).
    bool halt_until_interrupt(bool interrupt_flag, Nanos bound);
    // What the BIOS's handler of a hardware vector does (Bios).
    void bios_end_of_interrupt(uint8_t vector) { bios_.hardware_interrupt(vector); }

    // Stops the device thread, closes the output and the trace and writes
    // the report, if the configuration asks for one. False, with one line in
    // error, when any of them lost data: the first failure of the output
    // file, else of the trace, else of the report. Idempotent.
    bool shutdown(std::string& error);

    // Stops the machine as a real one would hang or crash: one line on
    // standard error, "tvplay: machine stopped: <what> at <ns> ns; last port
    // access: <access>" (with the processor's location after the time where
    // it gives one), the hook, the output closed, the report written, and
    // the process ends with kFaultExitStatus.
    [[noreturn]] void fault(const std::string& what);
    // Runs first when the machine stops: the host puts its terminal back.
    void set_fault_hook(std::function<void()> hook);
    // A halt of the host's program under the real-time clock also ends once
    // fd is readable: the host's break signals write into it (-1: none).
    void wake_halts_on(int fd);

    // ---- for tests and tools -------------------------------------------------
    Nanos now() const { return clock_.now(); }
    bool realtime() const { return config_.clock == ClockKind::realtime; }
    const MachineConfig& config() const { return config_; }
    uint64_t chip_wakeups() const { return realtime_.chip_wakeups(); }
    // How far the machine's time leads the host's under the real-time clock.
    Nanos lead_over_host() const;
    void run_for(Nanos duration);
    void set_test_irq(int line, bool level);
    Snapshot snapshot() const;
    const Snapshot& power_on_snapshot() const { return power_on_; }
    bool write_report(const std::string& path, std::string& error) const;
    // Writes the report to f, which it closes; path names it in error.
    bool write_report_to(std::FILE* f, const std::string& path, std::string& error) const;
    // The port access under way or last made, as the trace writes it.
    std::string last_access() const { return last_.text(); }
    Trace& trace() { return trace_; }
    Board& board() { return board_; }
    Checker& checker() { return checker_; }
    const Checker& checker() const { return checker_; }
    ProcessorSide& cpu() { return *cpu_; }

private:
    Machine(const MachineConfig& config, audio::Services audio);
    // The CPU as the BIOS's handlers reach it (Bios::Bus).
    FarPtr vector(uint8_t n) const override { return cpu_->vector(n); }
    void firmware_interrupt(uint8_t n) override { cpu_->firmware_interrupt(n); }
    bool open_report(std::string& error);

    // The bus cycle, under either clock: the access, its trace line, its
    // time, and a look for a request.
    uint8_t read_cycle(uint16_t port);
    uint8_t port_read_with_care(uint16_t port);
    // The rest of an inline read's cycle: its time when an event falls in
    // it, and the interrupts.
    uint8_t end_read_cycle(uint8_t value);
    uint8_t take_interrupts_after_read(uint8_t value);
    void write_cycle(uint16_t port, uint8_t value);
    uint8_t port_read_realtime(uint16_t port);
    void port_write_realtime(uint16_t port, uint8_t value);
    // The cheap test after every operation; the processor side takes what
    // it takes between operations.
    bool take_interrupts() {
        if (!board_.interrupt_requested()) return false;
        return cpu_->take_interrupts();
    }
    void stop_if_halt_hangs(bool interrupt_flag);
    void halt_in_routine();
    bool halt_virtual(Nanos bound);
    void halt_realtime(std::unique_lock<std::recursive_mutex>& lock);
    // Called where the CPU may have stored since the last look: every
    // operation that is not a bus access, and bus accesses once the DMA has
    // moved.
    void watch_stores();
    // After a write that may have programmed the codec's channel: the CPU
    // watches the block it gives now, while the channel is unmasked and the
    // checker or the trace looks.
    void follow_dma_block();
    CloseState close_state() const;

    MachineConfig config_;
    Clock clock_{-Bios::kBootTime};
    Attention attention_;  // before its owners: the device thread, the trace, the board's store watch
    RealTime realtime_{clock_, attention_};
    Trace trace_{attention_};
    LastAccess last_;
    Checker checker_;
    std::unique_ptr<audio::AudioSink> sink_;
    std::unique_ptr<audio::InputSource> input_;
    Board board_;
    Bios bios_{*this, checker_};
    std::unique_ptr<HostCpu> host_cpu_;
    ProcessorSide* cpu_ = nullptr;
    std::vector<Delivery> core_routines_;  // the x86 core's routines, innermost last

    std::function<void()> fault_hook_;
    std::string program_name_ = "tvplay";
    uint32_t next_storage_ = 0;
    bool storage_placed_ = false;
    StoreWatch::Block cpu_watched_;  // the block the CPU was told to watch
    Snapshot power_on_;
    CloseState power_on_state_;
    bool shut_down_ = false;
    std::FILE* report_file_ = nullptr;  // opened at power-on, written at shutdown
};

}  // namespace sim
