// The PC/AT's fixed port addresses, interrupt lines and vectors: the board
// set's own wiring, shared by the machine's files.
#pragma once

#include <cstdint>

namespace sim::pc_at {

constexpr uint16_t kDmaPorts = 0x00;
constexpr uint16_t kDmaPortCount = 16;
constexpr uint16_t kPicMasterPorts = 0x20;
constexpr uint16_t kTimerPorts = 0x40;
constexpr uint16_t kTimerPortCount = 4;
constexpr uint16_t kPicSlavePorts = 0xA0;
constexpr uint16_t kPicPortCount = 2;
constexpr uint16_t kDmaPagePorts = 0x80;
constexpr uint16_t kDmaPagePortCount = 16;
// The second 8237 (channels 4-7, words; channel 4 takes the first's cascade):
// its registers at the even ports C0h-DEh, A0 of the bus not decoded.
constexpr uint16_t kDma2Ports = 0xC0;
constexpr uint16_t kDma2PortCount = 32;
constexpr uint16_t kDmaModeRegister = 11;
constexpr uint16_t kDmaSingleMask = 10;
constexpr uint8_t kDmaCascadeMode = 0xC0;  // channel 0 of the controller
constexpr int kDmaCascadeChannel = 0;      // of the second controller: channel 4
constexpr uint8_t kDmaAutoInitMode = 0x10;
constexpr uint16_t kCodecPortCount = 4;

constexpr int kTimerLine = 0;
constexpr int kCascadeLine = 2;
// IRQ 2 on the AT bus is wired to the slave's line 1 (IRQ 9).
constexpr int kRedirectedIrq2 = 9;
// The real-time clock's line and the coprocessor's error line, on the slave.
constexpr int kClockIrq = 8;
constexpr int kCoprocessorIrq = 13;
// A write here clears the coprocessor's busy latch after its error.
constexpr uint16_t kCoprocessorBusyPort = 0xF0;
constexpr uint8_t kNmiVector = 0x02;

constexpr uint8_t kOcw3ReadIsr = 0x0B;
constexpr uint8_t kNonSpecificEoi = 0x20;
constexpr uint8_t kMasterVectorBase = 0x08;
constexpr uint8_t kSlaveVectorBase = 0x70;

}  // namespace sim::pc_at
