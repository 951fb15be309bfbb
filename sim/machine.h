// The simulated PC/AT: the chips, how they are wired, and the platform
// operations the program reaches them through. Every port range is listed in
// Machine::map_ports() (machine_wiring.cpp).
#pragma once

#include <pthread.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "sim/board_controller.h"
#include "sim/checker.h"
#include "sim/codec.h"
#include "sim/cpu.h"
#include "sim/dma_page.h"
#include "sim/i8237.h"
#include "sim/i8254.h"
#include "sim/i8259.h"
#include "sim/machine_config.h"
#include "sim/memory.h"
#include "sim/memory_watch.h"
#include "sim/port_bus.h"
#include "sim/trace.h"

namespace sim {

// The second DMA controller's wiring: its A0-A3 on the bus's A1-A4.
class EvenPortsOf final : public PortDevice {
public:
    explicit EvenPortsOf(PortDevice& chip) : chip_(chip) {}
    uint8_t read(uint16_t offset) override { return chip_.read(static_cast<uint16_t>(offset >> 1)); }
    void write(uint16_t offset, uint8_t value) override { chip_.write(static_cast<uint16_t>(offset >> 1), value); }

private:
    PortDevice& chip_;
};

class Machine final : private CodecBus {
    // The ports of a chip with a clock of its own: before an access the chip
    // runs to the machine's time (no event of its own is due by then, so
    // that only sets its clock), and a write may have moved its next event.
    template <class Chip>
    class Clocked final : public PortDevice {
    public:
        Clocked(Machine& machine, Chip& chip) : machine_(machine), chip_(chip) {}
        uint8_t read(uint16_t offset) override {
            chip_.run_until(machine_.now_);
            return chip_.read(offset);
        }
        void write(uint16_t offset, uint8_t value) override {
            chip_.run_until(machine_.now_);
            chip_.write(offset, value);
            machine_.plan_events();
        }

    private:
        Machine& machine_;
        Chip& chip_;
    };

public:
    // One 8-bit ISA I/O cycle, rounded to a whole microsecond.
    static constexpr Nanos kIoCycle = 1000;
    // Longest stretch one HLT waits for an interrupt before it gives the
    // caller back control.
    static constexpr Nanos kHaltBound = 10'000'000;
    // Under the real-time clock a halt that nothing interrupts ends with the
    // tick of the PC's timer (18.2 Hz), as an idle HLT under DOS does: a
    // waiting main line then wakes for its interrupts and little else.
    static constexpr Nanos kRealtimeHaltBound = 54'925'000;
    static constexpr Nanos kSpuriousPeriod = 10'000'000;
    // Under the real-time clock the device thread sleeps until the next event
    // that can change a line, or until the audio sink wants its next block.
    // It wakes early by about as much as the host has lately been late to
    // wake it, at least kMinLead and at most kMaxLead, and takes an event
    // that close at once: the machine's time may then lead the host's by
    // that much, and the interrupt comes on time.
    static constexpr Nanos kMinLead = 20'000;
    static constexpr Nanos kMaxLead = 1'000'000;
    // Bus accesses that run ahead of their 1 us each are slept off once the
    // machine's time leads the host's by this much (always more than a lead).
    static constexpr Nanos kBusSlice = 2'000'000;
    // The device thread's real-time priority, where the host grants one:
    // below the host audio's callback, far below a sound server's own.
    static constexpr int kDevicePriority = 10;
    // The BIOS's self test and DOS's boot: the chips came out of their
    // power-on reset this long before the program starts, at time 0, so a
    // codec INIT shorter than this is over when the program first looks.
    static constexpr Nanos kBootTime = 2'000'000'000;
    // The exit status of a run that the machine stopped (fault()).
    static constexpr int kFaultExitStatus = 3;

    // Who runs the program: the host's own code through the platform
    // operations (tvplay), or the x86 core from the machine's memory (tvdos).
    // With the core the machine has 1 MB of RAM holding the vector table,
    // its timer runs as a BIOS leaves it, there is no device thread, and a
    // request waits in the interrupt controllers for the core's acknowledge.
    enum class Runner { host_program, x86_core };

    // Builds a machine at power-on; nullptr and one line in error when the
    // configuration cannot be honoured (an output, trace or report file that
    // cannot be created).
    // program is the name that the machine's lines on standard error begin
    // with (a missing audio device, a stop).
    static std::unique_ptr<Machine> create(const MachineConfig& config, std::string& error,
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
    bool add_memory(uint32_t phys, uint8_t* host, uint32_t bytes) { return memory_.map(phys, host, bytes); }

    // The platform operations.
    uint8_t port_read(uint16_t port);
    void port_write(uint16_t port, uint8_t value);
    void disable_interrupts();
    void enable_interrupts();
    FarPtr get_vector(uint8_t n) const;
    void set_vector(uint8_t n, FarPtr p);
    FarPtr routine_address(Routine routine);
    std::optional<uint32_t> physical_of(const volatile void* host) const;
    void halt();
    void enable_interrupts_and_halt();
    uint32_t millis();

    // The x86 core's side. Single-threaded: the core's thread is the only one.
    uint8_t* ram() { return memory_.ram(); }
    bool interrupt_requested() const { return master_.int_output(); }
    // The two INTA cycles through the controller pair; traced as "int VV".
    // What they put in service the routine must end before its IRET.
    uint8_t acknowledge_interrupt();
    // The IRET of the innermost routine that acknowledge_interrupt began.
    void interrupt_returned();
    // The core's routine at this depth (0 the outermost) will never return:
    // its frame was dropped.
    void interrupt_abandoned(size_t depth);
    // Told of the DMA's and the machine's own writes into memory (physical
    // addresses), which the x86 core may hold translated code of.
    void set_ram_write_hook(std::function<void(uint32_t, uint32_t)> hook) { memory_.set_ram_observer(std::move(hook)); }
    // cli, sti and hlt as the core executes them.
    void record_cpu_event(TraceKind kind) { trace_.record(now_, kind); }
    // The core's interrupt flag, which the controllers see it sample.
    void set_interrupt_flag(bool on) { cpu_.set_interrupt_flag(on); }
    // An instruction's time under the virtual clock; under the real-time
    // clock the chips catch up with the host's clock now and then instead.
    void advance_cpu(Nanos elapsed) {
        if (realtime()) {
            if (++unsynced_instructions_ >= kRealtimeSyncInstructions) sync_realtime();
            return;
        }
        advance_to(now_ + elapsed);
    }
    // A HLT: where a real PC hangs (interrupts disabled, or inside an
    // interrupt routine) the machine stops, as for a HLT of the host's
    // program; else time runs until a request is there (true) or for bound
    // (false).
    bool halt_until_interrupt(bool interrupt_flag, bool in_routine, Nanos bound);
    // What the BIOS's handler of a hardware vector does: the timer's ends
    // its interrupt; any other also masks its line, as nothing serves it.
    void bios_end_of_interrupt(uint8_t vector);

    // Stops the device thread, closes the output and the trace and writes
    // the report, if the configuration asks for one. False, with one line in
    // error, when any of them lost data: the first failure of the output
    // file, else of the trace, else of the report. Idempotent.
    bool shutdown(std::string& error);

    // Stops the machine as a real one would hang or crash: one line on
    // standard error, "tvplay: machine stopped: <what> at <ns> ns; last port
    // access: <access>", the hook, the output closed, the report written,
    // and the process ends with kFaultExitStatus.
    [[noreturn]] void fault(const std::string& what);
    // Runs first when the machine stops: the host puts its terminal back.
    void set_fault_hook(std::function<void()> hook);
    // For a CPU whose instructions the machine does not see itself (the x86
    // core): where it is, which the fault line puts after the time
    // (", CS:IP 1000:0101"); an empty function for none.
    void set_cpu_location(std::function<std::string()> where);

    // A protocol finding: noted with the time; under strict it stops the machine.
    void check(Rule rule, const std::string& what);
    const Checker& checker() const { return checker_; }
    // The port access under way or last made, as the trace writes it
    // ("out 0534 40"), or "none".
    std::string last_access() const;

    // For tests and tools.
    Nanos now() const { return now_; }
    bool realtime() const { return config_.clock == ClockKind::realtime; }
    uint64_t device_wakeups() const;
    void run_for(Nanos duration);
    void set_test_irq(int line, bool level);
    Snapshot snapshot() const;
    const Snapshot& power_on_snapshot() const { return power_on_; }
    bool write_report(const std::string& path, std::string& error) const;
    // Writes the report to f, which it closes; path names it in error.
    bool write_report_to(std::FILE* f, const std::string& path, std::string& error) const;
    Trace& trace() { return trace_; }
    Codec& codec() { return *codec_; }
    I8237& dma() { return dma_; }
    I8237& dma2() { return dma2_; }
    I8259& pic_master() { return master_; }
    I8259& pic_slave() { return slave_; }
    BoardController& board() { return board_; }
    Cpu& cpu() { return cpu_; }

private:
    // The lock of one operation, taken only while a device thread runs.
    class Lock {
    public:
        explicit Lock(const Machine& m) : mutex_(m.threaded_ ? &m.mutex_ : nullptr) {
            if (mutex_) mutex_->lock();
        }
        ~Lock() {
            if (mutex_) mutex_->unlock();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::recursive_mutex* mutex_;
    };

    explicit Machine(const MachineConfig& config);
    bool open_audio(std::string& error);
    bool open_report(std::string& error);
    bool map_ports(std::string& error);

    // Time: devices run up to t in the order of their events. Between events
    // a step is one comparison with the soonest of them; a chip that keeps
    // its own time is brought up to the machine's at its ports (Clocked).
    void advance_to(Nanos t) {
        if (t >= next_due_) [[unlikely]] run_chips(t);
        if (t > now_) now_ = t;
    }
    void run_chips(Nanos t);
    // Takes next_due_ again from the chips; after anything that may have
    // moved one of their next events other than run_chips.
    void plan_events();
    void run_spurious(Nanos t);
    Nanos next_line_event() const;
    Nanos host_now() const;
    void catch_up();
    Nanos bus_debt() const;
    void pay_bus_debt(Nanos until) const;
    void device_loop();
    static void raise_device_priority();
    void raise_main_line();
    void restore_main_line();
    Nanos device_wake_time() const;
    void note_wake_lateness(Nanos late);
    void wake_device_if_sooner();
    void start_realtime_clock();
    void start_device_thread();
    void halt_virtual();
    void halt_realtime(std::unique_lock<std::recursive_mutex>& lock);
    uint8_t read_cycle(uint16_t port);
    void write_cycle(uint16_t port, uint8_t value);
    uint8_t port_read_realtime(uint16_t port);
    void port_write_realtime(uint16_t port, uint8_t value);

    // Interrupts: the cheap test after every operation, then the entry. A
    // routine that has enabled interrupts again is interrupted too.
    bool take_interrupts() {
        if (!cpu_.interrupt_flag() || !master_.int_output()) return false;
        return dispatch_interrupts();
    }
    // Which in-service bits an acknowledge set, so that the routine's return
    // can be judged; -1 where none was set.
    struct Delivery {
        uint8_t vector = 0;
        int master_line = -1;
        int slave_line = -1;
    };
    // Out of line: the bus cycle that calls take_interrupts() stays small.
    [[gnu::noinline]] bool dispatch_interrupts();
    Delivery acknowledge();
    void enter_interrupt(const Delivery& delivery);
    void run_handler(uint8_t vector);
    void check_end_of_interrupt(const Delivery& delivery);
    void stop_if_halt_hangs(bool interrupt_flag, bool in_routine);
    void power_on_firmware();
    void write_vector(uint8_t n, FarPtr p);
    void sync_realtime();
    void bios_interrupt(uint8_t vector);
    void check_restored();
    bool judged_at_close(const std::string& name, uint32_t initial, uint32_t final_value) const;
    // The lines that the program itself changed (its writes, not the BIOS's
    // handler): a mask bit of each PIC, a DMA channel's mask, a vector set.
    // The close is judged for these alone.
    struct Touched {
        std::array<uint8_t, 2> imr{};
        uint8_t dma_masks = 0;  // channels 0-7
        std::array<bool, 256> vectors{};
    };
    Touched touched_;
    bool in_bios_ = false;
    void note_touched(uint8_t imr0, uint8_t imr1, uint8_t dma);
    uint8_t dma_masks() const { return static_cast<uint8_t>(dma_.masks() | dma2_.masks() << 4); }
    void check_dma_misuse(I8237::Misuse what, int channel);
    bool single_block_ended_ = false;  // the codec's channel masked itself at terminal count

    // The CPU's stores into the DMA storage while a transfer runs.
    static constexpr Nanos kTransferIdle = 1'000'000;  // no DMA cycle for this long: stopped
    void watch_stores();
    void note_dma_read();
    void note_codec_interrupt();
    void judge_store(const MemoryWatch::Span& span);
    std::pair<uint32_t, uint32_t> dma_block() const;

    // Wiring.
    void connect_lines();
    void drive_line(int line);
    void reroute(CodecRouting routing);
    void set_irq(bool level) override;
    void set_drq(bool level) override;
    void misuse(CodecMisuse what) override;
    bool dack_read(uint8_t& byte) override;
    bool dack_write(uint8_t byte) override;
    int dma_run_limit(Direction direction, int max_bytes, int unit) override;
    const uint8_t* dack_read_run(uint8_t* scratch, int count) override;
    void dack_write_run(const uint8_t* bytes, int count) override;
    uint32_t dma_address(const I8237::Cycle& cycle, int channel) const;

    MachineConfig config_;
    Nanos now_ = 0;
    Checker checker_;
    std::function<void()> fault_hook_;
    std::string program_name_ = "tvplay";
    std::function<std::string()> cpu_location_;
    // The port access under way or last made, in one word so that keeping
    // it costs a bus cycle two stores: the port, the value, then the flags.
    static constexpr uint32_t kAccessMade = 1u << 24;
    static constexpr uint32_t kAccessWrite = 1u << 25;
    static constexpr uint32_t kAccessDone = 1u << 26;  // a read's value is known
    uint32_t last_ = 0;
    Runner runner_ = Runner::host_program;
    static constexpr int kRealtimeSyncInstructions = 1024;
    int unsynced_instructions_ = 0;
    std::vector<Delivery> core_routines_;  // the x86 core's routines, innermost last

    // Under the real-time clock the main line and the device thread each hold
    // the lock for one whole operation (an interrupt routine included), so
    // port accesses stay atomic. Without a device thread there is no lock.
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any device_wake_;  // the device thread sleeps on it
    std::condition_variable_any taken_;        // a halted main line sleeps on it
    std::thread device_;
    bool threaded_ = false;
    bool main_line_raised_ = false;   // the first real-time halt has been
    bool main_line_changed_ = false;  // and the host granted the policy
    pthread_t main_line_{};
    int main_line_policy_ = 0;
    sched_param main_line_param_{};
    bool stopping_ = false;
    uint64_t interrupts_taken_ = 0;
    std::chrono::steady_clock::time_point epoch_;
    Nanos device_sleep_until_ = kNever;
    Nanos lead_ = kMinLead;
    std::array<Nanos, 32> lateness_{};  // the device thread's latest wake-ups, how late each came
    size_t lateness_next_ = 0;
    uint64_t device_wakeups_ = 0;
    Nanos feed_period_ = kNever;  // how often the audio sink wants frames
    std::vector<uint8_t> reversed_;  // a run of a channel that counts its address down

    Trace trace_;
    PortBus bus_;
    PhysicalMemory memory_;
    Cpu cpu_;
    I8259 master_;
    I8259 slave_;
    I8237 dma_;
    I8237 dma2_;  // channels 4-7
    EvenPortsOf dma2_ports_{dma2_};
    I8254 pit_;
    Clocked<I8254> pit_ports_{*this, pit_};
    DmaPageRegisters pages_;
    BoardController board_;
    std::unique_ptr<audio::AudioSink> sink_;
    std::unique_ptr<audio::InputSource> input_;
    std::unique_ptr<Codec> codec_;
    std::optional<Clocked<Codec>> codec_ports_;  // once the codec is built

    CodecRouting routing_;
    bool codec_irq_ = false;
    bool codec_drq_ = false;
    bool timer_out_ = false;
    std::array<bool, 16> test_irq_{};
    std::array<bool, 16> line_level_{};
    Nanos next_spurious_ = kNever;
    Nanos next_due_ = kNever;  // the soonest of the chips' next events and the next spurious pulse
    MemoryWatch watch_;
    std::pair<uint32_t, uint32_t> watched_;  // the DMA block compared without a trace
    bool transfer_running_ = false;
    bool dma_moved_ = false;       // since the last scan
    Nanos last_dma_read_ = 0;
    Nanos running_to_ = 0;         // where advance_to takes the chips: a stretch's DMA reads reach it
    int interrupts_seen_ = 0;      // codec interrupts while the transfer runs
    uint32_t irq_offset_ = 0;      // the DMA's place in its block at the last two
    uint32_t prev_irq_offset_ = 0;
    uint32_t next_storage_ = 0;
    bool storage_placed_ = false;
    Snapshot power_on_;
    bool shut_down_ = false;
    std::FILE* report_file_ = nullptr;  // opened at power-on, written at shutdown
};

}  // namespace sim
