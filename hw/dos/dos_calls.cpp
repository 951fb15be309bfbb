// The DOS services the runtime uses. Pointers are offsets in the program's
// segment, which is DS for every call that takes one.
#include "hw/dos/dos_calls.h"

#include "hw/dos/far_memory.h"

namespace {

constexpr uint16_t CARRY_FLAG = 0x0001;

uint16_t Offset(const volatile void* pointer) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer)); }

DosRegisters Call(uint8_t function, uint8_t al = 0) {
    DosRegisters regs{};
    regs.ax = static_cast<uint16_t>((function << 8) | al);
    regs.ds = ProgramSegment();
    regs.es = regs.ds;
    return regs;
}

bool Run(DosRegisters& regs) {
    DosInt21(regs);
    return (regs.flags & CARRY_FLAG) == 0;
}

}  // namespace

// Read-only in compatibility mode. DOS refuses a directory.
bool DosOpenForReading(const char* path, uint16_t& handle) {
    DosRegisters regs = Call(0x3D, 0x00);
    regs.dx = Offset(path);
    if (!Run(regs)) return false;
    handle = regs.ax;
    return true;
}

bool DosClose(uint16_t handle) {
    DosRegisters regs = Call(0x3E);
    regs.bx = handle;
    return Run(regs);
}

bool DosRead(uint16_t handle, void* buffer, uint16_t bytes, uint16_t& got) {
    DosRegisters regs = Call(0x3F);
    regs.bx = handle;
    regs.cx = bytes;
    regs.dx = Offset(buffer);
    got = 0;
    if (!Run(regs)) return false;
    got = regs.ax;
    return true;
}

bool DosWrite(uint16_t handle, const void* data, uint16_t bytes, uint16_t& put) {
    DosRegisters regs = Call(0x40);
    regs.bx = handle;
    regs.cx = bytes;
    regs.dx = Offset(data);
    put = 0;
    if (!Run(regs)) return false;
    put = regs.ax;
    return true;
}

bool DosSeek(uint16_t handle, int32_t offset, DosSeekOrigin origin, uint32_t& position) {
    DosRegisters regs = Call(0x42, static_cast<uint8_t>(origin));
    regs.bx = handle;
    const uint32_t bits = static_cast<uint32_t>(offset);
    regs.cx = static_cast<uint16_t>(bits >> 16);
    regs.dx = static_cast<uint16_t>(bits);
    if (!Run(regs)) return false;
    position = (uint32_t{regs.dx} << 16) | regs.ax;
    return true;
}

bool DosDeviceInformation(uint16_t handle, uint16_t& info) {
    DosRegisters regs = Call(0x44, 0x00);
    regs.bx = handle;
    if (!Run(regs)) return false;
    info = regs.dx;
    return true;
}

FarAddress DosGetVector(uint8_t vector) {
    DosRegisters regs = Call(0x35, vector);
    Run(regs);
    return FarAddress{regs.es, regs.bx};
}

void DosSetVector(uint8_t vector, FarAddress handler) {
    DosRegisters regs = Call(0x25, vector);
    regs.ds = handler.segment;
    regs.dx = handler.offset;
    Run(regs);
}

// A key without a character code gives 0 here and its scan code at the next call.
int DosReadKeyNoEcho() {
    DosRegisters regs = Call(0x08);
    Run(regs);
    return regs.ax & 0xFF;
}

// DOS looks for Ctrl-C and Ctrl-Break here, and runs INT 23h when it finds one.
bool DosInputReady() {
    DosRegisters regs = Call(0x0B);
    Run(regs);
    return (regs.ax & 0xFF) != 0;
}

void DosWriteDollarText(const char* text) {
    DosRegisters regs = Call(0x09);
    regs.dx = Offset(text);
    Run(regs);
}

void DosExit(uint8_t status) {
    DosRegisters regs = Call(0x4C, status);
    Run(regs);
    __builtin_unreachable();
}
