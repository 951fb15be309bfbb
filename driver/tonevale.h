// The Tonevale digital audio driver: its state record, fixed tables and
// operations. The driver reaches the machine only through hw/hw.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "hw/hw.h"
#include "platform.h"  // the platform's PATH_SEPARATOR and PATH_BUFFER_BYTES

constexpr uint16_t DMA_BLOCK_BYTES = 5512;
constexpr uint16_t HALF_BLOCK_BYTES = 2756;
constexpr uint16_t DMA_BUFFER_BYTES = 2 * DMA_BLOCK_BYTES;
constexpr uint8_t SILENCE_8BIT = 0x80;
constexpr uint16_t DETECTED_MARK = 0xED;
constexpr int16_t IRQ_CODE_NOT_HELD = 4;

constexpr uint16_t LINE_BUFFER_BYTES = 84;
constexpr uint16_t KEY_BUFFER_BYTES = 42;

// One row per channel of the first 8237.
struct DmaPorts {
    uint16_t Address;
    uint16_t Count;
    uint16_t Status;
    uint16_t Mask;
    uint16_t Mode;
    uint16_t FlipFlopClear;
    uint16_t Page;
};

extern const DmaPorts DmaPortTable[4];
extern const int16_t DefaultIrqCodes[4];
extern const int16_t AltIrqCodes[4];

struct DriverStateRecord {
    uint16_t BasePort;
    uint16_t WavePort;
    int16_t MidiIrq;
    int16_t WaveIrq;
    int16_t DmaChannel;
    const int16_t* IrqCodeTable;
    int16_t BoardType;
    uint16_t DetectedMark;
    int16_t MidiIrqCode;
    int16_t WaveIrqCode;
    uint8_t* DmaBlock;
    PhysAddress DmaPhysAddr;
    uint16_t IrqVector;
    FarAddress OldIrqVector;
    uint16_t PicMaskPort;
    uint16_t OldPicMask;
    uint16_t SavedBoardReg6;
    uint16_t SavedBoardReg3;
    uint16_t SavedBoardReg4;
    uint16_t SavedCodecReg6;
    uint16_t SavedCodecReg7;
    uint16_t SavedCodecReg2;
    uint16_t SavedCodecReg3;
    uint16_t SavedCodecReg0;
    uint16_t SavedCodecReg1;
    // Shared with WaveIrqHandler: atomic so that every access reaches memory
    // and the take is one step with respect to the handler.
    std::atomic<uint8_t> HalfIndex;
    std::atomic<uint8_t*> FreeBuffer;
};

extern DriverStateRecord DriverState;
extern uint8_t DmaBuffer[DMA_BUFFER_BYTES];
extern char PathBuffer[PATH_BUFFER_BYTES];
extern char LineBuffer[LINE_BUFFER_BYTES];
extern char KeyBuffer[KEY_BUFFER_BYTES];

// Returns the driver to its state at program start: every field of the record
// zero, every buffer clear, the driver closed. For hosts that run the driver
// more than once in one process.
void ResetDriverState();

// Settings file and detection.
struct DosTextFile;
int16_t DetectBoard();
// Looks key up in the open settings file; on 0 the value is in value,
// NUL-terminated. -1 when the key is not found, or when the key or the value
// does not fit its buffer: value is then untouched.
int16_t GetIniValue(const char* key, char* value, size_t valueBytes, DosTextFile& file);

// Register access.
uint16_t BoardRegRead(uint16_t reg);
void BoardRegWrite(uint16_t reg, uint16_t value);
uint16_t CodecRegRead(uint16_t reg);
void CodecRegWrite(uint16_t reg, uint16_t value);
void SetOutputVolume(int16_t left, int16_t right);
void SetAuxVolume(int16_t left, int16_t right);
void SetInputGain(int16_t left, int16_t right);

// Open and close.
int16_t OpenDriver();
int16_t CloseDriver();

// Transfer control.
int16_t SetDataFormat(uint16_t rate, int16_t stereo, int16_t sixteen, int16_t record);
int16_t StartDigitalAudio(uint16_t rate, int16_t stereo, int16_t sixteen, int16_t record);
void StopDigitalAudio();
void PauseDigitalAudio();
void ResumeDigitalAudio(int16_t record);

// Wave interrupt and buffer handoff.
void WaveIrqHandler();
uint8_t* TakeFreeBuffer();
