// One run of the program on the simulated machine, as the host's main()
// makes it after setting up the process (signals, standard streams): the
// files that the run names checked against each other, the machine brought
// up, the program run on it, the machine shut down and what it wrote
// checked. The whole-program fuzzer makes runs the same way.
#pragma once

#include <functional>
#include <string>

#include "sim/machine_config.h"

namespace hw {

// A faulty machine file, or a machine that cannot come up as it says.
constexpr int STATUS_MACHINE_FAULT = 2;
// Something that the run wrote was lost: the output, the trace, the report
// or stdout (EX_IOERR of sysexits.h).
constexpr int STATUS_WRITE_FAILURE = 74;

// The files a run reads besides the machine's Input, as the program and the
// driver will name them; empty where there is none.
struct RunInputs {
    std::string wave;      // the .WAV file to play
    std::string settings;  // TONEVALE.INI where TONEVALE says
    std::string machine;   // the machine file
};

// What the command line and the environment (TONEVALE, and the machine
// file's path) make of them; defaultWave is the program's file to play when
// the command line names none.
RunInputs InputsOf(int argc, char** argv, const char* machinePath, const char* defaultWave);

// False, with one line in error, when a file that the run writes (Output,
// Trace, Report) is one that it reads or another that it writes, which it
// would overwrite. Files are compared by device and inode, and files that
// do not exist yet by their canonical paths; devices are never refused.
bool CheckFileRoles(const sim::MachineConfig& config, const RunInputs& inputs, std::string& error);

// Brings the machine up, runs ProgramMain on it, shuts the machine down and
// prints the line of the first fault on stderr. The program's status, or
// STATUS_MACHINE_FAULT when the machine cannot come up, or
// STATUS_WRITE_FAILURE when what the machine wrote was lost.
// on_stop runs first when the machine stops the process (a hang, a strict
// check): the host puts its terminal back there.
int RunOnMachine(const sim::MachineConfig& config, int argc, char** argv, std::function<void()> on_stop = {});

// "tvplay: " and the line, on stderr.
void SayFault(const std::string& line);

}  // namespace hw
