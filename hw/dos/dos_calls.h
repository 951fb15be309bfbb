// Every DOS service the runtime uses, one wrapper each, all through INT 21h
// (dos_calls.cpp). The failures DOS reports with the carry flag come back as
// false.
#pragma once

#include <cstdint>

#include "hw/hw.h"

// The registers that INT 21h takes and gives, in the order int21.S stores them.
struct DosRegisters {
    uint16_t ax, bx, cx, dx, si, di, ds, es, flags;
};

extern "C" void DosInt21(DosRegisters& regs);
// The same through INT 4Bh, the Virtual DMA Services.
extern "C" void DosInt4B(DosRegisters& regs);

enum class DosSeekOrigin : uint8_t { start = 0, current = 1, end = 2 };

// Device information word of IOCTL function 00h.
constexpr uint16_t DOS_DEVICE_IS_DEVICE = 0x0080;
constexpr uint16_t DOS_DEVICE_CONSOLE_INPUT = 0x0001;

bool DosOpenForReading(const char* path, uint16_t& handle);                               // 3Dh
bool DosClose(uint16_t handle);                                                           // 3Eh
bool DosRead(uint16_t handle, void* buffer, uint16_t bytes, uint16_t& got);               // 3Fh
bool DosWrite(uint16_t handle, const void* data, uint16_t bytes, uint16_t& put);          // 40h
bool DosSeek(uint16_t handle, int32_t offset, DosSeekOrigin origin, uint32_t& position);  // 42h
bool DosDeviceInformation(uint16_t handle, uint16_t& info);                               // 44h/00h
FarAddress DosGetVector(uint8_t vector);                                                  // 35h
void DosSetVector(uint8_t vector, FarAddress handler);                                    // 25h
int DosReadKeyNoEcho();                                                                   // 08h
bool DosInputReady();                                                                     // 0Bh
void DosWriteDollarText(const char* text);                                                // 09h
[[noreturn]] void DosExit(uint8_t status);                                                // 4Ch
