// The processors that a real-mode program may meet, as far as it can tell
// them apart: which instructions each one has, and the FLAGS bits 12 to 15
// that PUSHF shows (always set on an 8086 or 8088, always clear on a 286 in
// real mode, free on a 386), which is how a program finds out before it
// runs an instruction the processor does not have.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

enum class CpuModel : uint8_t { i386, i286, i8086 };

// Whether the instruction at code (length bytes, prefixes included) is one
// that the model executes as written. The 386 runs all that the engine
// does; an 8086 has none of the 186's additions (and reads 0Fh and 60h-6Fh
// as other instructions), a 286 none of the 386's (operand and address
// size prefixes, FS and GS, the new two-byte opcodes).
bool RunsOn(CpuModel model, const uint8_t* code, size_t length);

// Whether the instruction at code is PUSHF of a 16-bit FLAGS.
bool IsPushf(const uint8_t* code, size_t length);

// The word that PUSHF stores on this model when FLAGS holds flags.
uint16_t PushedFlags(CpuModel model, uint16_t flags);

}  // namespace sim
