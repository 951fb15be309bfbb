// What a machine file can say about the simulated PC/AT. The member defaults
// are a machine for tests (virtual clock, no sound); builtin_machine() is the
// one the program runs on without a machine file, which matches
// examples/TONEVALE.INI, and the base that a machine file is read over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sim/board_controller.h"
#include "sim/checker.h"
#include "sim/cpu_speed.h"
#include "sim/port_device.h"

namespace sim {

enum class ClockKind {
    virtual_time,  // time advances only through bus accesses and platform operations
    realtime,      // time is the host's monotonic clock; a device thread runs the chips
};

// The built-in machine's ports, where the tools look unless told.
constexpr uint16_t kDefaultBoardPort = 0x330;
constexpr uint16_t kDefaultCodecPort = 0x534;

// An AT's hard disk: 17 sectors of 512 bytes a track at 3600 rpm, read
// at an interleave of 1:1, and on average half a turn before the wanted
// sector comes under the head.
constexpr uint32_t kDefaultDiskRate = 17 * 512 * 3600 / 60;
constexpr Nanos kDefaultDiskAccessTime = 1'000'000'000 / (3600 / 60) / 2;
constexpr uint32_t kMaxDiskRate = 1'000'000'000;
constexpr Nanos kMaxDiskAccessTime = 1'000'000'000;

struct MachineConfig {
    uint16_t board_port = kDefaultBoardPort;
    uint16_t codec_port = kDefaultCodecPort;
    int board_class = 1;
    BoardFamily family = BoardFamily::standard;
    int wave_irq = 7;  // jumpers: the codec's routing until the driver sets it
    int dma = 1;
    uint32_t dma_buffer_phys = 0x2A000;  // no 64 KB boundary inside the driver's buffer
    int spurious_irq = 0;                // 0 none; 7 or 15: one spurious interrupt every 10 ms
    ClockKind clock = ClockKind::virtual_time;
    std::string output;                   // "null", "wav:PATH" or "sdl"; empty: sdl under realtime, else null
    std::string input = "silence";        // "silence" or "wav:PATH"
    std::string trace;                    // path of the port trace, empty for none
    std::string report;                   // path of the report written at exit, empty for none
    Nanos codec_init_time = 5'000'000;    // the codec's INIT bit after its reset (power-on included), in ns
    bool frame_by_frame = false;          // for tests: the codec's reference path, one frame at a time
    CheckMode check = CheckMode::report;  // the protocol checker
    // tvdos's x86 core and DOS under the virtual clock; tvplay's own code
    // takes no time.
    Nanos instruction_time = kDefaultInstructionTime;  // CpuSpeed
    uint32_t disk_rate = kDefaultDiskRate;             // bytes a second; 0: DOS takes no time at all
    Nanos disk_access_time = kDefaultDiskAccessTime;   // for each read or write that reaches the disk
};

MachineConfig builtin_machine();

// The configuration as a program runs it: the checker's findings show in
// the report, in the trace and as a strict check's stop, and where none of
// them is asked for its work would show nowhere, so it is off. Watching the
// DMA block for late fills is most of a long play's cost.
MachineConfig with_checks_that_show(const MachineConfig& config);

// Far above any real machine file, and enough for a line that names a path
// of the longest the host allows.
constexpr size_t kMaxMachineFileBytes = 65536;
constexpr size_t kMaxMachineLineBytes = 8192;

// Reads a machine file over config. On failure error holds one line naming
// the file, the line and the fault, with the file's bytes escaped where
// they are not printable, and config may be partly updated.
bool load_machine_file(const std::string& path, MachineConfig& config, std::string& error);

// The same for the text of a machine file, which name stands for in errors.
bool parse_machine_file(std::string_view text, const std::string& name, MachineConfig& config, std::string& error);

}  // namespace sim
