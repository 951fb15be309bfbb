#include "tests/support/test_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/backends.h"
#include "hw/host/sim_binding.h"

namespace tvtest {

namespace {

std::string without_time(const sim::TraceEvent& e) {
    const std::string line = sim::format_trace_event(e);
    return line.substr(line.find(' ') + 1);
}

}  // namespace

std::unique_ptr<sim::Machine> MakeMachine(const sim::MachineConfig& config, std::string& error,
                                          sim::Machine::Runner runner, const std::string& program) {
    audio::Services audio;
    if (!audio::open_services(config.output, config.clock == sim::ClockKind::realtime, config.input, program, audio,
                              error))
        return nullptr;
    return sim::Machine::create(config, std::move(audio), error, runner, program);
}

TestMachine::TestMachine(sim::MachineConfig config) {
    std::string error;
    machine_ = MakeMachine(config, error);
    if (!machine_) {
        ADD_FAILURE() << "machine: " << error;
        std::abort();
    }
    if (!hw::BindMachine(machine_.get(), error)) {
        ADD_FAILURE() << "bind: " << error;
        std::abort();
    }
    machine_->trace().capture_in_memory(true);
}

TestMachine::~TestMachine() {
    std::string ignored;
    hw::BindMachine(nullptr, ignored);
}

std::vector<std::string> TestMachine::trace_lines() const {
    std::vector<std::string> lines;
    for (const sim::TraceEvent& e : trace()) lines.push_back(without_time(e));
    return lines;
}

std::vector<std::string> port_accesses(const std::vector<sim::TraceEvent>& events) {
    std::vector<std::string> lines;
    for (const sim::TraceEvent& e : events)
        if (e.kind == sim::TraceKind::in || e.kind == sim::TraceKind::out) lines.push_back(without_time(e));
    return lines;
}

}  // namespace tvtest
