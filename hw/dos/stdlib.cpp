// getenv from the environment block, and exit.
#include <cstdlib>

#include "hw/dos/dos_calls.h"
#include "hw/dos/environment.h"
#include "hw/dos/far_memory.h"
#include "hw/dos/runtime.h"
#include "hw/dos/stdio_internal.h"

namespace {

constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint16_t VALUE_BUFFER_BYTES = 256;

char ValueBuffer[VALUE_BUFFER_BYTES];

struct FarEnvironment {
    uint16_t segment;
    uint8_t operator()(uint16_t offset) const { return FarReadByte(segment, offset); }
};

}  // namespace

uint16_t EnvironmentSegment() { return FarReadWord(ProgramSegment(), PSP_ENVIRONMENT); }

uint16_t EnvironmentEndOffset(uint16_t segment) {
    FarEnvironment read{segment};
    return EnvironmentEnd(read);
}

extern "C" {

char* getenv(const char* name) {
    const uint16_t segment = EnvironmentSegment();
    if (segment == 0 || name == nullptr) return nullptr;
    FarEnvironment read{segment};
    return EnvironmentLookUp(read, name, ValueBuffer, sizeof ValueBuffer) ? ValueBuffer : nullptr;
}

void exit(int status) {
    FlushAllStreams();
    LeaveProgram();
    DosExit(static_cast<uint8_t>(status));
}

}  // extern "C"
