// A .COM program run in this process on tvdos's BIOS, DOS and machine, for
// what tvdos's options do not give: another processor, or memory and
// vectors changed between the load and the program's first instruction (a
// resident program's hook, a PSP that DOS filled in otherwise).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/cpu_model.h"
#include "sim/processor.h"

namespace tvtest {

struct CoreRun {
    std::string com;    // the host path of the program
    std::string drive;  // the host directory that is drive C:
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=VALUE
    // The machine file's lines, over the built-in machine.
    std::vector<std::pair<std::string, std::string>> machine;
    std::string keys;  // standard input: a file of these bytes
    sim::CpuModel model = sim::CpuModel::i386;
    uint16_t psp = 0x1000;
    bool memory_manager = false;
    // After the load, before the first instruction; and after the last.
    std::function<void(sim::Processor&)> before_start;
    std::function<void(sim::Processor&)> after_end;
};

struct CoreRunResult {
    sim::Processor::Outcome outcome;
    std::string out;  // standard output
    int status = -1;  // as tvdos would exit: 3 for a fault
};

// Runs it to its end; the machine's report and output are written as the
// machine lines say. A hang stops this process, as it stops tvdos.
CoreRunResult RunOnCore(const CoreRun& run);

}  // namespace tvtest
