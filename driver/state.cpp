// The driver's one state record, its fixed tables and its static storage.
#include <cstring>

#include "driver/tonevale.h"
#include "driver/tonevale_regs.h"

const DmaPorts DmaPortTable[4] = {
    // Address Count Status Mask  Mode  FlipFlop Page
    {0x00, 0x01, 0x08, 0x0A, 0x0B, 0x0C, 0x87},
    {0x02, 0x03, 0x08, 0x0A, 0x0B, 0x0C, 0x83},
    {0x04, 0x05, 0x08, 0x0A, 0x0B, 0x0C, 0x81},
    {0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x82},
};

const int16_t DefaultIrqCodes[4] = {9, 5, 7, 10};
const int16_t AltIrqCodes[4] = {9, 7, 5, 15};

DriverStateRecord DriverState;
uint8_t DmaBuffer[DMA_BUFFER_BYTES];
char PathBuffer[PATH_BUFFER_BYTES];
char LineBuffer[LINE_BUFFER_BYTES];
char KeyBuffer[KEY_BUFFER_BYTES];

// The 8237 reads and writes the buffer itself, so it must have a place in
// physical memory.
static DmaStorage DmaBufferPlacement(DmaBuffer, sizeof DmaBuffer);

const DmaPorts* DmaRowFor(int16_t channel) {
    if (channel < 0 || channel >= DMA_CHANNEL_COUNT) return nullptr;
    return &DmaPortTable[channel];
}

void ResetDriverState() {
    DriverState.BasePort = 0;
    DriverState.WavePort = 0;
    DriverState.MidiIrq = 0;
    DriverState.WaveIrq = 0;
    DriverState.DmaChannel = 0;
    DriverState.IrqCodeTable = nullptr;
    DriverState.BoardType = 0;
    DriverState.DetectedMark = 0;
    DriverState.MidiIrqCode = 0;
    DriverState.WaveIrqCode = 0;
    DriverState.DmaBlock = nullptr;
    DriverState.DmaPhysAddr = PhysAddress{0, 0};
    DriverState.IrqVector = 0;
    DriverState.OldIrqVector = FarAddress{0, 0};
    DriverState.PicMaskPort = 0;
    DriverState.OldPicMask = 0;
    DriverState.SavedBoardReg6 = 0;
    DriverState.SavedBoardReg3 = 0;
    DriverState.SavedBoardReg4 = 0;
    DriverState.SavedCodecReg6 = 0;
    DriverState.SavedCodecReg7 = 0;
    DriverState.SavedCodecReg2 = 0;
    DriverState.SavedCodecReg3 = 0;
    DriverState.SavedCodecReg0 = 0;
    DriverState.SavedCodecReg1 = 0;
    DriverState.HalfIndex.store(0);
    DriverState.FreeBuffer.store(nullptr);
    std::memset(DmaBuffer, 0, sizeof DmaBuffer);
    std::memset(PathBuffer, 0, sizeof PathBuffer);
    std::memset(LineBuffer, 0, sizeof LineBuffer);
    std::memset(KeyBuffer, 0, sizeof KeyBuffer);
    ForgetDriverOpen();
}
