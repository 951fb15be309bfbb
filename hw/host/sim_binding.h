// Host side only: which simulated machine the hardware-access operations reach.
#pragma once

#include <string>

namespace sim {
class Machine;
}

namespace hw {

// Makes machine the one that hw.h's operations reach, and places every
// DmaStorage the program declared in its physical memory. nullptr unbinds.
// False, with one line in error, when the storage cannot be placed.
bool BindMachine(sim::Machine* machine, std::string& error);

sim::Machine* BoundMachine();

}  // namespace hw
