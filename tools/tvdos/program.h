// A .COM program as DOS loads it: the environment block, the PSP with the
// command tail, the image at offset 100h, and the registers at its entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/processor.h"

namespace tvdos {

// Where the environment block lies, and the lowest and highest segment the
// PSP may take (the program's 64 KB must end below video memory at A000h).
constexpr uint16_t kEnvironmentSegment = 0x0060;
constexpr uint16_t kLowestPsp = 0x0900;
constexpr uint16_t kHighestPsp = 0x9000;
constexpr uint16_t kDefaultPsp = 0x1000;
constexpr uint16_t kMemoryTop = 0xA000;
// A segment less the PSP and the stack's first word.
constexpr size_t kMaxComBytes = 0x10000 - 0x100 - 2;
constexpr size_t kMaxCommandTail = 126;
constexpr size_t kMaxEnvironment = 0x8000;

struct ComImage {
    std::string name;  // for the environment block: "C:\TVPLAY.COM"
    std::vector<uint8_t> bytes;
};

// The image of a .COM file; false with one line in error when it cannot be
// a .COM program (unreadable, empty, larger than a segment allows).
bool ReadComFile(const std::string& host_path, ComImage& image, std::string& error);

// DOS's command tail for the arguments: each one after a blank, as typed.
// False when the tail would not fit its 126 bytes or holds a CR.
bool CommandTail(const std::vector<std::string>& args, std::string& tail, std::string& error);

// Environment block: "NAME=VALUE" strings, an empty one, the count 1 and
// the program's name. False when it exceeds 32 KB.
bool EnvironmentBlock(const std::vector<std::string>& variables, const std::string& program,
                      std::vector<uint8_t>& block, std::string& error);

// Writes environment, PSP and image into memory and sets the registers as
// DOS leaves them at a .COM program's entry.
void LoadProgram(sim::Processor& cpu, uint16_t psp, const ComImage& image, const std::string& tail,
                 const std::vector<uint8_t>& environment);

}  // namespace tvdos
