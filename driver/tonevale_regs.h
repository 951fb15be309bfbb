// Register numbers, bits and fixed values of the chips that the driver
// programs, grouped by chip and register. Driver-internal.
#pragma once

#include <cstdint>

#include "driver/tonevale.h"

// ---- Board controller, ports relative to BasePort ----
constexpr uint16_t BOARD_STATUS_OFFSET = 2;
constexpr uint16_t BOARD_INDEX_OFFSET = 4;
constexpr uint16_t BOARD_DATA_OFFSET = 5;

// Status port: bits 6-3 read clear on a board that answers.
constexpr uint8_t BOARD_STATUS_RESERVED_MASK = 0x78;

// Index port read-back, as the probe uses it.
constexpr uint8_t BOARD_PROBE_PATTERN = 0xF5;
constexpr uint8_t BOARD_INDEX_UPPER_MASK = 0xF0;  // all set: nothing drives the bus
constexpr uint8_t BOARD_INDEX_ID_MASK = 0x0F;
constexpr uint8_t BOARD_INDEX_ID = 5;
constexpr uint8_t BOARD_INDEX_CLASS2 = 0x80;
constexpr uint8_t BOARD_INDEX_CLASS1_MASK = 0x70;

// Board-controller registers and the values open gives them.
constexpr uint16_t BOARD_REG_3 = 3;
constexpr uint16_t BOARD_REG_MIDI_ROUTING = 4;
constexpr uint16_t BOARD_REG_5 = 5;
constexpr uint16_t BOARD_REG_WAVE_ROUTING = 6;
constexpr uint8_t BOARD_REG3_OPEN_VALUE = 0x20;
constexpr uint8_t BOARD_REG5_OPEN_VALUE = 0x50;
constexpr uint8_t BOARD_MIDI_ROUTING_FIXED = 0x3C;  // becomes bits 7-4 after the shift
constexpr uint8_t BOARD_WAVE_ROUTING_FIXED = 0x89;  // bits 7, 3 and 0

// Read once at open; the value means nothing.
constexpr uint16_t BOARD_OPEN_DUMMY_READ_PORT = 0x22E;

// ---- Codec (AD1848 register set, 16-31 as on the CS4231), ports relative to WavePort ----
constexpr uint16_t CODEC_INDEX_OFFSET = 0;
constexpr uint16_t CODEC_DATA_OFFSET = 1;
constexpr uint16_t CODEC_STATUS_OFFSET = 2;

// Index register.
constexpr uint8_t CODEC_INDEX_INIT = 0x80;          // INIT: codec not ready (read only)
constexpr uint8_t CODEC_INDEX_MCE = 0x40;           // MCE: mode change enable
constexpr uint8_t CODEC_INDEX_CARRIED_MASK = 0xF0;  // kept by every accessor
constexpr uint8_t CODEC_INDEX_CLEAR = 0x00;

// Status register.
constexpr uint8_t CODEC_STATUS_INT = 0x01;  // INT: interrupt pending
constexpr uint8_t CODEC_STATUS_CLEAR = 0x00;

// Indirect registers.
constexpr uint16_t CODEC_LEFT_INPUT = 0;            // left input control
constexpr uint16_t CODEC_RIGHT_INPUT = 1;           // right input control
constexpr uint16_t CODEC_LEFT_AUX1 = 2;             // left auxiliary #1 input control
constexpr uint16_t CODEC_RIGHT_AUX1 = 3;            // right auxiliary #1 input control
constexpr uint16_t CODEC_LEFT_OUTPUT = 6;           // left DAC control
constexpr uint16_t CODEC_RIGHT_OUTPUT = 7;          // right DAC control
constexpr uint16_t CODEC_DATA_FORMAT = 8;           // clock and data format (MCE protected)
constexpr uint16_t CODEC_IFACE_CONFIG = 9;          // interface configuration (MCE protected)
constexpr uint16_t CODEC_PIN_CONTROL = 10;          // pin control
constexpr uint16_t CODEC_BASE_COUNT_UPPER = 14;     // upper base count
constexpr uint16_t CODEC_BASE_COUNT_LOWER = 15;     // lower base count
constexpr uint16_t CODEC_CAPTURE_FORMAT = 28;       // capture data format (MCE protected)
constexpr uint16_t CODEC_CAPTURE_COUNT_UPPER = 30;  // capture upper base count
constexpr uint16_t CODEC_CAPTURE_COUNT_LOWER = 31;  // capture lower base count

// Registers 0 and 1: input control.
constexpr uint8_t CODEC_INPUT_UPPER_MASK = 0xF0;  // source, mic boost, bit 4
constexpr uint8_t CODEC_INPUT_GAIN_MASK = 0x78;   // level bits 6-3 become the gain
constexpr uint8_t CODEC_INPUT_GAIN_SHIFT = 3;
constexpr uint8_t CODEC_INPUT_KEEP_ON_SOURCE = 0x3F;
constexpr uint8_t CODEC_INPUT_SOURCE_MIC = 0x80;
constexpr uint8_t CODEC_INPUT_SOURCE_MIC_BOOST = 0xA0;

// Registers 2/3 and 6/7: attenuation.
constexpr uint8_t CODEC_AUX_ATTEN_MAX = 31;
constexpr uint8_t CODEC_AUX_LEVEL_SHIFT = 2;
constexpr uint8_t CODEC_OUTPUT_ATTEN_MAX = 63;
constexpr uint8_t CODEC_OUTPUT_LEVEL_SHIFT = 1;

// Register 8 / 28: data format.
constexpr uint8_t CODEC_FORMAT_STEREO = 0x10;
constexpr uint8_t CODEC_FORMAT_16BIT = 0x40;
constexpr uint8_t CODEC_CAPTURE_FORMAT_MASK = 0x70;

// Register 9: interface configuration.
constexpr uint8_t CODEC_IFACE_PLAYBACK_ENABLE = 0x01;
constexpr uint8_t CODEC_IFACE_CAPTURE_ENABLE = 0x02;
constexpr uint8_t CODEC_IFACE_ENABLES_OFF = 0xFC;
constexpr uint8_t CODEC_IFACE_OPEN_VALUE = 0x0C;  // single DMA channel, autocalibrate

// Register 10: pin control.
constexpr uint8_t CODEC_PIN_IRQ_ENABLE = 0x02;
constexpr uint8_t CODEC_PIN_IRQ_ENABLE_OFF = 0xFD;

// ---- 8259 pair ----
constexpr uint16_t PIC_MASTER_COMMAND = 0x20;
constexpr uint16_t PIC_MASTER_MASK = 0x21;
constexpr uint16_t PIC_SLAVE_COMMAND = 0xA0;
constexpr uint16_t PIC_SLAVE_MASK = 0xA1;
constexpr uint8_t PIC_OCW3_READ_ISR = 0x0B;
constexpr uint8_t PIC_OCW2_EOI = 0x20;         // non-specific end of interrupt
constexpr uint8_t PIC_ISR_LOWEST_LINE = 0x80;  // IR7 of either controller
constexpr int16_t PIC_MASTER_LOWEST_LINE = 7;
constexpr int16_t PIC_SLAVE_LOWEST_LINE = 15;
constexpr int16_t PIC_SLAVE_FIRST_LINE = 8;
constexpr uint8_t PIC_LINE_MASK = 7;
constexpr uint8_t PIC_MASTER_VECTOR_BASE = 0x08;
constexpr uint8_t PIC_SLAVE_VECTOR_BASE = 0x70;

// ---- 8237 (first controller) ----
constexpr uint8_t DMA_MASK_SET = 0x04;
constexpr uint8_t DMA_MODE_PLAYBACK = 0x58;        // single, increment, auto-init, read
constexpr uint8_t DMA_MODE_CAPTURE = 0x54;         // single, increment, auto-init, write
constexpr uint8_t DMA_STATUS_REQUEST_BASE = 0x10;  // channel 0's request bit
constexpr uint8_t DMA_FLIP_FLOP_CLEAR_VALUE = 0;
constexpr uint16_t DMA_BLOCK_COUNT = DMA_BLOCK_BYTES - 1;
constexpr int DMA_STOP_POLL_LIMIT = 256;
constexpr int16_t DMA_CHANNEL_COUNT = 4;

// The row of DmaPortTable for a channel, or null for a channel without one.
const DmaPorts* DmaRowFor(int16_t channel);

// Whether OpenDriver has succeeded with no CloseDriver since.
bool DriverIsOpen();
void ForgetDriverOpen();

inline uint8_t LowByte(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }
inline uint8_t HighByte(uint16_t value) { return static_cast<uint8_t>(value >> 8); }
