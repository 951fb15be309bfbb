// Bringing the board into the driver's working state and back: everything
// open changes it saves first, and close writes it back.
#include <initializer_list>

#include "driver/tonevale.h"
#include "driver/tonevale_regs.h"

namespace {

// Outside the record, whose fields are fixed: set by a successful open,
// cleared by close. A second open saves nothing over the values that the
// first one saved, and a close without an open has nothing to write back.
bool DriverOpened = false;

// The first block unless a 64 KB page boundary falls inside it; the 8237's
// page register does not advance during a transfer.
void PlaceDmaBlock() {
    PhysAddress first = PhysicalAddress(DmaBuffer);
    const uint32_t lastByte = first.low + uint32_t{DMA_BLOCK_BYTES - 1};
    DriverState.DmaBlock = DmaBuffer;
    DriverState.DmaPhysAddr = first;
    if (lastByte <= 0xFFFF) return;
    const uint32_t second = first.low + uint32_t{DMA_BLOCK_BYTES};
    DriverState.DmaBlock = DmaBuffer + DMA_BLOCK_BYTES;
    DriverState.DmaPhysAddr.low = static_cast<uint16_t>(second);
    DriverState.DmaPhysAddr.page = static_cast<uint8_t>(first.page + (second >> 16));
}

bool OnSlave(int16_t line) { return line >= PIC_SLAVE_FIRST_LINE; }

void InstallHandler() {
    const int16_t line = DriverState.WaveIrq;
    const uint8_t base = OnSlave(line) ? PIC_SLAVE_VECTOR_BASE : PIC_MASTER_VECTOR_BASE;
    DriverState.IrqVector = base + (line & PIC_LINE_MASK);
    DriverState.OldIrqVector = GetIntVector(static_cast<uint8_t>(DriverState.IrqVector));
    SetIntVector(static_cast<uint8_t>(DriverState.IrqVector), InterruptRoutineAddress(WaveIrqHandler));
}

int16_t IrqCode(int16_t line) {
    if (DriverState.IrqCodeTable == nullptr) return IRQ_CODE_NOT_HELD;
    for (int16_t code = 0; code < IRQ_CODE_NOT_HELD; ++code)
        if (DriverState.IrqCodeTable[code] == line) return code;
    return IRQ_CODE_NOT_HELD;
}

void RouteBoard() {
    DriverState.MidiIrqCode = IrqCode(DriverState.MidiIrq);
    DriverState.WaveIrqCode = IrqCode(DriverState.WaveIrq);
    BoardRegWrite(BOARD_REG_5, BOARD_REG5_OPEN_VALUE);
    DriverState.SavedBoardReg6 = BoardRegRead(BOARD_REG_WAVE_ROUTING);
    BoardRegWrite(BOARD_REG_WAVE_ROUTING,
                  (((DriverState.DmaChannel << 3) | DriverState.WaveIrqCode) << 1) | BOARD_WAVE_ROUTING_FIXED);
    DriverState.SavedBoardReg3 = BoardRegRead(BOARD_REG_3);
    BoardRegWrite(BOARD_REG_3, BOARD_REG3_OPEN_VALUE);
    DriverState.SavedBoardReg4 = BoardRegRead(BOARD_REG_MIDI_ROUTING);
    BoardRegWrite(BOARD_REG_MIDI_ROUTING,
                  ((DriverState.MidiIrqCode | BOARD_MIDI_ROUTING_FIXED) << 2) | DriverState.MidiIrqCode);
}

void SaveCodecLevels() {
    DriverState.SavedCodecReg6 = CodecRegRead(CODEC_LEFT_OUTPUT);
    DriverState.SavedCodecReg7 = CodecRegRead(CODEC_RIGHT_OUTPUT);
    DriverState.SavedCodecReg2 = CodecRegRead(CODEC_LEFT_AUX1);
    DriverState.SavedCodecReg3 = CodecRegRead(CODEC_RIGHT_AUX1);
    DriverState.SavedCodecReg0 = CodecRegRead(CODEC_LEFT_INPUT);
    DriverState.SavedCodecReg1 = CodecRegRead(CODEC_RIGHT_INPUT);
}

// The microphone as input; boards of class 0 keep their boost bit as found.
void SelectMicrophone() {
    const uint8_t source = DriverState.BoardType != 0 ? CODEC_INPUT_SOURCE_MIC_BOOST : CODEC_INPUT_SOURCE_MIC;
    for (uint16_t reg : {CODEC_LEFT_INPUT, CODEC_RIGHT_INPUT})
        CodecRegWrite(reg, (CodecRegRead(reg) & CODEC_INPUT_KEEP_ON_SOURCE) | source);
}

void SetUpCodec() {
    SaveCodecLevels();
    SetOutputVolume(127, 127);
    SetInputGain(96, 96);
    SelectMicrophone();
    PortWrite(DriverState.WavePort + CODEC_INDEX_OFFSET, CODEC_INDEX_MCE);
    CodecRegWrite(CODEC_IFACE_CONFIG, CODEC_IFACE_OPEN_VALUE);
    CodecRegWrite(CODEC_PIN_CONTROL, CodecRegRead(CODEC_PIN_CONTROL) | CODEC_PIN_IRQ_ENABLE);
}

// Last of open: only the wave line's bit changes.
void UnmaskWaveIrq() {
    DriverState.PicMaskPort = OnSlave(DriverState.WaveIrq) ? PIC_SLAVE_MASK : PIC_MASTER_MASK;
    DriverState.OldPicMask = PortRead(DriverState.PicMaskPort);
    PortWrite(DriverState.PicMaskPort, DriverState.OldPicMask & ~(1u << (DriverState.WaveIrq & PIC_LINE_MASK)));
}

void RestoreCodecLevels() {
    CodecRegWrite(CODEC_LEFT_OUTPUT, DriverState.SavedCodecReg6);
    CodecRegWrite(CODEC_RIGHT_OUTPUT, DriverState.SavedCodecReg7);
    CodecRegWrite(CODEC_LEFT_AUX1, DriverState.SavedCodecReg2);
    CodecRegWrite(CODEC_RIGHT_AUX1, DriverState.SavedCodecReg3);
    CodecRegWrite(CODEC_LEFT_INPUT, DriverState.SavedCodecReg0);
    CodecRegWrite(CODEC_RIGHT_INPUT, DriverState.SavedCodecReg1);
}

void RestoreBoard() {
    BoardRegWrite(BOARD_REG_MIDI_ROUTING, DriverState.SavedBoardReg4);
    BoardRegWrite(BOARD_REG_3, DriverState.SavedBoardReg3);
    BoardRegWrite(BOARD_REG_WAVE_ROUTING, DriverState.SavedBoardReg6);
}

}  // namespace

bool DriverIsOpen() { return DriverOpened; }

void ForgetDriverOpen() { DriverOpened = false; }

// A second open while open changes nothing and succeeds.
int16_t OpenDriver() {
    if (DriverOpened) return 0;
    if (DriverState.DetectedMark != DETECTED_MARK && DetectBoard() != 0) return -1;
    StopDigitalAudio();
    PortWrite(DriverState.WavePort + CODEC_STATUS_OFFSET, CODEC_STATUS_CLEAR);
    PortRead(BOARD_OPEN_DUMMY_READ_PORT);
    PlaceDmaBlock();
    InstallHandler();
    if (DriverState.BoardType != 2) RouteBoard();
    SetUpCodec();
    UnmaskWaveIrq();
    DriverOpened = true;
    return 0;
}

// Without a successful open there is nothing saved: close touches nothing.
int16_t CloseDriver() {
    if (!DriverOpened) return 0;
    StopDigitalAudio();
    if (const DmaPorts* row = DmaRowFor(DriverState.DmaChannel))
        PortWrite(row->Mask, static_cast<uint8_t>(DriverState.DmaChannel) | DMA_MASK_SET);
    PortWrite(DriverState.PicMaskPort, DriverState.OldPicMask);
    CodecRegWrite(CODEC_PIN_CONTROL, CodecRegRead(CODEC_PIN_CONTROL) & CODEC_PIN_IRQ_ENABLE_OFF);
    RestoreCodecLevels();
    if (DriverState.BoardType != 2) RestoreBoard();
    SetIntVector(static_cast<uint8_t>(DriverState.IrqVector), DriverState.OldIrqVector);
    DriverOpened = false;
    return 0;
}
