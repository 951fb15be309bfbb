// The DMA storage under a memory manager in virtual-8086 mode (EMM386, a
// DOS box of a multitasker), where segment * 16 + offset need not be where
// the memory lies and a transfer that auto-initialises is no job for the
// manager's double buffering: its Virtual DMA Services (INT 4Bh, there when
// bit 5 of 0040:007Bh is set) lock each region of the storage where it
// lies and tell its physical address. The runtime holds the lock from the
// start to every way out.
#pragma once

#include <cstdint>

#include "hw/hw.h"

// Locks every region that DmaStorage declared, each where it lies, when
// the services are there: 0 when that is done or there is nothing to do,
// else the services' error code (01h: not in contiguous memory).
uint8_t LockDmaStorage();
// Unlocks what LockDmaStorage locked. Harmless when nothing is locked.
void UnlockDmaStorage();
// Where a byte of a locked region lies; false for anything else.
bool LockedPhysicalAddress(const volatile void* object, PhysAddress& address);
