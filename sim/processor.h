// The real-mode processor of the simulated PC/AT, for a program that runs
// from the machine's memory on the x86 core: it takes hardware interrupts
// at instruction boundaries through the interrupt controllers' acknowledge
// cycle (FLAGS, CS and IP pushed, IF and TF cleared, CS:IP from the vector
// table), honours the one-instruction shadow of STI and of a load of SS,
// waits in HLT for the next interrupt, vectors INT n through the table, and
// hands every entry into the ROM's handlers to the firmware. Under the
// virtual clock every instruction takes the machine's instruction time
// (CpuSpeed), and a firmware's service may take time of its own, during
// which interrupts are taken as DOS takes them while it waits for the disk.
//
// It stays a real-mode 386: execution past offset FFFFh of the code segment
// is the 386's general protection fault, a switch to protected mode or
// paging is refused, and the ROM holds no code but its handlers' entries.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/memory_view.h"
#include "sim/processor_side.h"
#include "sim/x86_core.h"

namespace sim {

// What kind of processor runs the program, and what it sees of memory.
struct ProcessorSetup {
    CpuModel model = CpuModel::i386;
    // The processor's view of the first megabyte; without one, the
    // machine's RAM at its own addresses.
    const MemoryView* view = nullptr;
    // For tests: how often code runs interpreted before it is translated
    // (X86Core::create).
    uint64_t cold_runs = X86Core::kColdRuns;
};

class Processor final : private X86Core::Host, public ProcessorSide {
public:
    // How long interrupts may stay disabled outside the firmware, or a HLT
    // may wait, before the program counts as hung and the machine stops.
    static constexpr Nanos kHangBound = Machine::kHangBound;
    // The ROM's handlers: one entry per vector (Bios::handler).
    static constexpr uint32_t kFirmwareBase = uint32_t{Bios::kSegment} * 16 + Bios::kHandlerBase;
    static constexpr uint32_t kFirmwareStride = Bios::kHandlerStride;
    // Where the processor waits, in the ROM right after the handlers, while
    // a service takes its time: an interrupt's frame returns there.
    static constexpr uint16_t kServiceWaitOffset = Bios::kHandlerBase + 256 * Bios::kHandlerStride;
    static constexpr uint32_t kServiceWait = uint32_t{Bios::kSegment} * 16 + kServiceWaitOffset;

    // The BIOS and DOS: C++ that runs where the program reaches the ROM.
    class Firmware {
    public:
        virtual ~Firmware() = default;
        // The program entered the ROM's handler of vector, with the
        // interrupt's frame on its stack; when this returns the processor
        // executes the handler's IRET.
        virtual void call(uint8_t vector, Processor& cpu) = 0;
        // Between runs of the core, at least every kSlice instructions and
        // after every HLT: the host's requests (a signal) are looked at.
        virtual void poll_host(Processor&) {}
    };

    // Most interrupt frames that the bookkeeping follows: a 64 KB stack's
    // worth. A frame that a newer one overwrites is given up, as a routine
    // that dropped its frame never returns through it.
    static constexpr size_t kMaxInterruptFrames = 0x10000 / 6;
    // Entries of the firmware in a row with no instruction of the program
    // between; far more than any chain of handlers makes.
    static constexpr uint32_t kMaxFirmwareEntriesInARow = 0x10000;

    // The BIOS's ROM, F000:0000 to F000:FFFF.
    static constexpr uint32_t kRomBase = 0xF0000;
    static constexpr uint32_t kRomEnd = 0x100000;

    struct Outcome {
        bool fault = false;  // an unknown instruction or service
        // The machine stops as for tvplay (Machine::fault(message)): a hang,
        // a bound of the run, a host's signal.
        bool machine_stop = false;
        int status = 0;       // the program's exit status when it ended
        std::string message;  // the fault, with its CS:IP; or what stopped the machine
    };

    static std::unique_ptr<Processor> create(Machine& machine, Firmware& firmware, std::string& error,
                                             const ProcessorSetup& setup = {});
    ~Processor() override;

    // Runs the program from the registers set until it ends or faults.
    Outcome run();

    // The machine stops once its time reaches this (Nanos max: never).
    void set_time_limit(Nanos limit) { time_limit_ = limit; }

    // ---- the machine's side: the vector table in RAM at 0000:0000 ------------
    bool interrupt_flag() const override { return if_; }
    // A 386 samples INTR at the instruction boundary and acknowledges there:
    // a request that an instruction's own time raised and its OUT withdrew
    // is gone by the boundary and runs no acknowledge.
    bool samples_int() const override { return false; }
    bool in_routine() const override { return !hardware_frames_.empty(); }
    FarPtr vector(uint8_t n) const override;
    void set_vector(uint8_t n, FarPtr p) override;
    // The core takes them at its instruction boundaries.
    bool take_interrupts() override { return false; }
    // The ROM's handler goes on at the program's handler of vector instead
    // of its IRET (see enter_firmware).
    void firmware_interrupt(uint8_t vector) override { chain_to_ = vector; }
    std::string location() const override { return "CS:IP " + where(); }
    void watch_stores(uint32_t first, uint32_t end) override;

    // ---- for the firmware and the loader -------------------------------------
    X86Registers registers() const { return core_->registers(); }
    void set_registers(const X86Registers& r);
    // Memory as the program sees it at segment:offset, which is where the
    // firmware (DOS runs in the same view) reads and writes it too.
    uint8_t read8(uint16_t segment, uint16_t offset) const { return *view_.host(linear(segment, offset)); }
    uint16_t read16(uint16_t segment, uint16_t offset) const;
    // The firmware's and the loader's writes: what the core translated from
    // the bytes written is dropped, so code loaded over code runs as loaded.
    void write8(uint16_t segment, uint16_t offset, uint8_t value);
    void write16(uint16_t segment, uint16_t offset, uint16_t value);
    // count bytes from segment:offset up, the offset wrapping in the segment.
    void write_block(uint16_t segment, uint16_t offset, const uint8_t* bytes, size_t count);
    static uint32_t linear(uint16_t segment, uint16_t offset) {
        return (uint32_t{segment} * 16 + offset) & (PhysicalMemory::kRamBytes - 1);
    }
    const MemoryView& view() const { return view_; }
    // Sets or clears flag bits in the FLAGS that the handler's IRET restores.
    void set_caller_flags(uint16_t mask, bool on);
    // Where the program called the firmware from: the INT instruction, or the
    // instruction that a hardware interrupt came before.
    FarPtr call_site() const { return call_site_; }
    Machine& machine() { return machine_; }
    const Machine& machine() const { return machine_; }
    uint64_t executed() const { return core_->executed(); }
    // Iterations of delay loops that passed at once (repeat_read_loop).
    uint64_t repeated_iterations() const { return repeated_iterations_; }
    // The instruction under way or last begun, as "CS:IP", for the machine's
    // fault line.
    std::string where() const;

    // Ends the run: the program exits, or it has done what it may not, or
    // the machine stops (Outcome::machine_stop).
    void exit(int status);
    void fault(const std::string& what);
    void stop(const std::string& what);
    // A service waited for the user, as DOS does with interrupts enabled:
    // the bound on interrupts disabled starts afresh after it.
    void waited_for_input() { waited_for_input_ = true; }
    // The service under way goes on for duration after the firmware's call
    // returns, with interrupts enabled; then done runs (the transfer that
    // reaches memory at its end) and the handler returns. Under the
    // real-time clock done runs at once. Times add up within one call.
    void take_time(Nanos duration, std::function<void()> done = {});
    Nanos instruction_time() const { return instruction_time_; }
    // Instead of returning to the instruction after the INT, the handler
    // returns to the INT itself, and vector is taken before it executes
    // (DOS's break: INT 23h, then the interrupted call again).
    void restart_and_raise(uint8_t vector);

private:
    Processor(Machine& machine, Firmware& firmware, const MemoryView& view);

    bool at_boundary(uint32_t linear, uint32_t length) override;
    uint8_t port_in(uint16_t port) override {
        settle_time();
        const uint8_t value = machine_.port_read(port);
        plan_quiet_boundaries();
        return value;
    }
    void port_out(uint16_t port, uint8_t value) override {
        settle_time();
        machine_.port_write(port, value);
        plan_quiet_boundaries();
    }
    void stored(uint32_t linear, uint32_t bytes) override;
    uint64_t repeat_read_loop(const ReadLoop& loop) override;

    enum class Request : uint8_t {
        none,
        firmware,
        interrupt,
        hang,
        time_limit,
        rom,
        past_segment,
        cr0_write,
        service_wait
    };
    // A service that takes its time; innermost last, as a service called
    // from an interrupt routine during another one's wait ends first.
    struct Wait {
        Nanos until = 0;
        std::function<void()> done;
        int raise_after = -1;
        FarPtr call_site;
        // A caller with interrupts disabled: its bound runs on through the wait.
        bool caller_interrupts = true;
        Nanos if_clear_since = 0;
    };

    bool requested(Request request) {
        request_ = request;
        return true;
    }
    bool special_instruction(uint32_t address, uint8_t op);
    bool boundary(uint32_t address, uint32_t length);
    // Boundaries at which nothing can be due, up to a moment: the time limit,
    // the next chip event, the hang bound while interrupts are disabled; and
    // no interrupt can be taken. They only pass the instruction's time,
    // which the machine's clock is given when anything looks at it.
    void plan_quiet_boundaries();
    void no_quiet_boundaries() { quiet.until = kNoQuietBoundaries; }
    void settle_time() {
        if (quiet.time > machine_.now()) machine_.advance_cpu(quiet.time - machine_.now());
    }
    void handle(X86Core::Stop stop);
    void handle_boundary();
    void take(uint8_t vector, X86Registers& r);
    void hardware_interrupt();
    void forget_overwritten_frames(uint32_t frame);
    void software_interrupt(uint8_t vector);
    bool exception_without_handler(uint8_t vector, bool software);
    void invalid_instruction();
    void write_cr0();
    void past_segment(uint32_t ip, FarPtr where);
    std::string time_limit_reached() const;
    void enter_firmware();
    void begin_wait();
    void service_wait();
    void finish_service(int raise_after);
    void end_wait();
    void firmware_iret();
    void chain(uint8_t vector);
    void halt();
    void note_iret(const X86Registers& r);
    void interrupts_now(bool enabled);
    void invalidate(uint16_t segment, uint16_t offset, size_t count);
    void written(uint16_t segment, uint16_t offset, size_t count);
    void physical_written(uint32_t physical, uint32_t count);
    std::string at(FarPtr where) const;
    std::string instruction_bytes(FarPtr where) const;
    FarPtr here() const;
    static FarPtr located(uint32_t linear, uint16_t segment);
    void note_position();

    Machine& machine_;
    Firmware& firmware_;
    const MemoryView view_;
    // Whether every page of the view is the RAM at its own address.
    const bool view_identity_;
    std::unique_ptr<X86Core> core_;
    // The DMA block whose stores the machine is told of, physical.
    uint32_t watch_first_ = 0;
    uint32_t watch_end_ = 0;

    Request request_ = Request::none;
    bool if_ = false;
    bool flags_unknown_ = true;
    bool shadow_next_ = false;
    Nanos if_clear_since_ = 0;
    // The program's instruction count at the last firmware entry, and the
    // entries since then.
    uint64_t executed_at_entry_ = ~uint64_t{0};
    uint32_t entries_in_a_row_ = 0;
    // Where each hardware interrupt's frame lies, innermost last, so that
    // its IRET shows in the trace.
    std::vector<uint32_t> hardware_frames_;
    FarPtr call_site_;
    // The last two boundaries and their code segments, for a fault's place,
    // are quiet.last and quiet.previous.
    // CS as the boundaries see it; read again after a far transfer.
    uint16_t code_segment_ = 0;
    bool code_segment_unknown_ = true;
    bool cr0_write_allowed_ = false;
    bool waited_for_input_ = false;
    Nanos time_limit_ = std::numeric_limits<Nanos>::max();
    // The quiet boundaries (X86Core::Host::quiet) run in CS below the ROM;
    // their time is quiet.time, which the machine's clock is behind by their
    // instructions until settle_time().
    static constexpr Nanos kNoQuietBoundaries = std::numeric_limits<Nanos>::min();
    const Nanos instruction_time_;
    Nanos pending_time_ = 0;
    std::function<void()> pending_done_;
    std::vector<Wait> waits_;
    uint64_t repeated_iterations_ = 0;
    bool ended_ = false;
    int raise_after_ = -1;
    int chain_to_ = -1;
    Outcome outcome_;
};

}  // namespace sim
