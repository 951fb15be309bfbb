// What tvdos's DOS costs under the virtual clock, so that a program's file
// reads compete with the DMA as they do on a real PC. DOS's own code runs
// on the same processor: every call costs kCallInstructions of the
// machine's instruction time, and every byte that goes through DOS's sector
// buffer (the parts of a transfer that do not fill whole sectors) half an
// instruction (one REP MOVSW moves two). Whole sectors go between the disk
// and the program's buffer directly, at the disk's rate; a transfer that
// reaches the disk first waits its access time (the sector coming round
// under the head). A disk rate of 0 makes DOS take no time at all.
#pragma once

#include <cstdint>

#include "sim/machine_config.h"

namespace tvdos {

class DosTime {
public:
    // The dispatcher, the file table's lookup and the walk of the FAT's
    // chain: an estimate for DOS 5's INT 21h.
    static constexpr int64_t kCallInstructions = 400;
    static constexpr uint32_t kSectorBytes = 512;
    static constexpr int64_t kNoSector = -1;

    DosTime(const sim::MachineConfig& config, sim::Nanos instruction_time)
        : instruction_time_(instruction_time), disk_rate_(config.disk_rate), access_time_(config.disk_access_time) {}

    bool takes_time() const { return disk_rate_ != 0; }
    sim::Nanos call() const;
    // count bytes through DOS's buffer (the console's, a device's).
    sim::Nanos copy(uint64_t count) const;
    // A file's count bytes from position on; buffered is the sector that
    // DOS's buffer holds of this file (kNoSector for none), which comes from
    // there without the disk, and it holds the transfer's last part sector
    // after it.
    sim::Nanos file_transfer(uint64_t position, uint64_t count, int64_t& buffered) const;

private:
    sim::Nanos instruction_time_;
    uint32_t disk_rate_;
    sim::Nanos access_time_;
};

}  // namespace tvdos
