// Starting, stopping, pausing and resuming the auto-initialising DMA
// transfer between DmaBlock and the codec.
#include <cstring>

#include "driver/tonevale.h"
#include "driver/tonevale_regs.h"

namespace {

struct RateCode {
    uint16_t rate;
    uint8_t code;
};

// The AD1848's fourteen rates; bit 0 of the code picks the crystal, bits 3-1 the divider.
constexpr RateCode RATE_TABLE[] = {
    {5512, 1},  {6615, 15}, {8000, 0},  {9600, 14},  {11025, 3}, {16000, 2},  {18900, 5},
    {22050, 7}, {27428, 4}, {32000, 6}, {33075, 13}, {37800, 9}, {44100, 11}, {48000, 12},
};

// 3392 + 3 * 65536 reads: the count is fixed in bus reads, not in time.
constexpr uint32_t SETTLE_READS = (uint32_t{3} << 16) | 3392;

constexpr uint8_t SILENCE_16BIT = 0x00;

// -1 when the rate has no row.
int FindClockCode(uint16_t rate) {
    for (const RateCode& row : RATE_TABLE)
        if (row.rate == rate) return row.code;
    return -1;
}

// Capture on boards of class 0 goes through the playback registers.
bool UsesCaptureRegisters(int16_t record) { return DriverState.BoardType != 0 && record != 0; }

void SettleDelay() {
    const uint16_t port = DriverState.BasePort + BOARD_INDEX_OFFSET;
    for (uint32_t left = SETTLE_READS; left != 0; --left) PortRead(port);
}

// Frames per half, less one; flags above 1 count as 1.
uint16_t HalfBlockFrameCount(int16_t stereo, int16_t sixteen) {
    const int shift = (stereo != 0) + (sixteen != 0);
    return (HALF_BLOCK_BYTES >> shift) - 1;
}

void WriteSampleCount(uint16_t count, int16_t record) {
    if (UsesCaptureRegisters(record)) {
        CodecRegWrite(CODEC_CAPTURE_COUNT_LOWER, LowByte(count));
        CodecRegWrite(CODEC_CAPTURE_COUNT_UPPER, HighByte(count));
    } else {
        CodecRegWrite(CODEC_BASE_COUNT_LOWER, LowByte(count));
        CodecRegWrite(CODEC_BASE_COUNT_UPPER, HighByte(count));
    }
}

void ProgramDma(const DmaPorts& row, int16_t record) {
    const uint8_t channel = static_cast<uint8_t>(DriverState.DmaChannel);
    const PhysAddress block = DriverState.DmaPhysAddr;
    PortWrite(row.Mask, channel | DMA_MASK_SET);
    PortWrite(row.Mode, (record ? DMA_MODE_CAPTURE : DMA_MODE_PLAYBACK) | channel);
    PortWrite(row.Page, block.page);
    // Nothing may touch the byte-pointer flip-flop between its clear and the last count byte.
    DisableInterrupts();
    PortWrite(row.FlipFlopClear, DMA_FLIP_FLOP_CLEAR_VALUE);
    PortWrite(row.Address, LowByte(block.low));
    PortWrite(row.Address, HighByte(block.low));
    PortWrite(row.Count, LowByte(DMA_BLOCK_COUNT));
    PortWrite(row.Count, HighByte(DMA_BLOCK_COUNT));
    EnableInterrupts();
    PortRead(row.Status);  // clears the terminal-count flags
    PortWrite(row.Mask, channel);
}

void DisableTransfer() {
    CodecRegWrite(CODEC_IFACE_CONFIG, CodecRegRead(CODEC_IFACE_CONFIG) & CODEC_IFACE_ENABLES_OFF);
}

uint8_t EnableValue(int16_t record) { return record ? CODEC_IFACE_CAPTURE_ENABLE : CODEC_IFACE_PLAYBACK_ENABLE; }

}  // namespace

int16_t SetDataFormat(uint16_t rate, int16_t stereo, int16_t sixteen, int16_t record) {
    const int code = FindClockCode(rate);
    if (code < 0) return -1;
    uint8_t format = static_cast<uint8_t>(code);
    if (stereo) format |= CODEC_FORMAT_STEREO;
    if (sixteen) format |= CODEC_FORMAT_16BIT;
    PortWrite(DriverState.WavePort + CODEC_INDEX_OFFSET, CODEC_INDEX_MCE);
    CodecRegWrite(CODEC_DATA_FORMAT, format);
    if (UsesCaptureRegisters(record)) CodecRegWrite(CODEC_CAPTURE_FORMAT, format & CODEC_CAPTURE_FORMAT_MASK);
    SettleDelay();
    return 0;
}

// Refused, with no port touched, before a successful open (there is no block
// yet) and for a channel without a row in DmaPortTable.
int16_t StartDigitalAudio(uint16_t rate, int16_t stereo, int16_t sixteen, int16_t record) {
    const DmaPorts* row = DmaRowFor(DriverState.DmaChannel);
    if (!DriverIsOpen() || row == nullptr) return -1;
    StopDigitalAudio();
    if (SetDataFormat(rate, stereo, sixteen, record) != 0) return -1;
    std::memset(DriverState.DmaBlock, sixteen ? SILENCE_16BIT : SILENCE_8BIT, DMA_BLOCK_BYTES);
    // The codec is stopped: no interrupt can come between these two stores.
    DriverState.HalfIndex.store(0);
    DriverState.FreeBuffer.store(nullptr);
    WriteSampleCount(HalfBlockFrameCount(stereo, sixteen), record);
    ProgramDma(*row, record);
    PortWrite(DriverState.WavePort + CODEC_INDEX_OFFSET, CODEC_INDEX_CLEAR);
    CodecRegWrite(CODEC_IFACE_CONFIG, EnableValue(record));
    return 0;
}

// A channel without a row has no request bit to wait for: the codec is
// stopped and the wait left out.
void StopDigitalAudio() {
    DisableTransfer();
    const DmaPorts* row = DmaRowFor(DriverState.DmaChannel);
    if (row == nullptr) return;
    const uint8_t request = static_cast<uint8_t>(DMA_STATUS_REQUEST_BASE << DriverState.DmaChannel);
    for (int reads = 0; reads < DMA_STOP_POLL_LIMIT; ++reads)
        if ((PortRead(row->Status) & request) == 0) return;
}

void PauseDigitalAudio() { DisableTransfer(); }

void ResumeDigitalAudio(int16_t record) { CodecRegWrite(CODEC_IFACE_CONFIG, EnableValue(record)); }
