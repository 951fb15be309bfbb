// A fresh simulated PC/AT bound as the hardware-access backend for the
// lifetime of the object, with the port trace kept in memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/machine.h"

namespace tvtest {

class TestMachine {
public:
    explicit TestMachine(sim::MachineConfig config = {});
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    sim::Machine& machine() { return *machine_; }
    const std::vector<sim::TraceEvent>& trace() const { return machine_->trace().captured(); }
    void clear_trace() { machine_->trace().clear_captured(); }
    // The events since the last clear, as the trace file writes them but
    // without the time: "in 0534 80", "out 0534 40", "cli", "int 0f", ...
    std::vector<std::string> trace_lines() const;

private:
    std::unique_ptr<sim::Machine> machine_;
};

// A machine on the back-ends that config names; nullptr with one line in
// error when they or the machine cannot be had.
std::unique_ptr<sim::Machine> MakeMachine(const sim::MachineConfig& config, std::string& error,
                                          sim::Machine::Runner runner = sim::Machine::Runner::host_program,
                                          const std::string& program = "tvplay");

// The port accesses of a trace alone, as "in 0534 80" / "out 0534 40".
std::vector<std::string> port_accesses(const std::vector<sim::TraceEvent>& events);

}  // namespace tvtest
