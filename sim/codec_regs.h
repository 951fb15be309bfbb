// The codec's registers by their datasheet names: the indirect registers'
// numbers, the bits of each register that anything here looks at, grouped
// under their register, and the names the trace reader prints. The codec
// (sim/codec.cpp) and the trace reader (tools/trace_reader.*) share it.
#pragma once

#include <array>
#include <cstdint>

namespace sim::codec_regs {

// Direct registers: offsets from the codec's base port.
constexpr uint16_t kIndexPort = 0;
constexpr uint16_t kDataPort = 1;
constexpr uint16_t kStatusPort = 2;
constexpr uint16_t kPioPort = 3;

// Indirect registers.
constexpr int kLeftDacControl = 6;  // bit 7 mute, bits 5-0 attenuation
constexpr int kRightDacControl = 7;
constexpr int kClockDataFormat = 8;  // mode-change protected
constexpr int kInterfaceConfig = 9;  // bits 2, 3, 6, 7 mode-change protected
constexpr int kPinControl = 10;
constexpr int kErrorStatusInit = 11;  // read only
constexpr int kMiscInfo = 12;
constexpr int kUpperBaseCount = 14;
constexpr int kLowerBaseCount = 15;
constexpr int kAltFeatureEnable1 = 16;
constexpr int kAltFeatureStatus = 24;
constexpr int kCaptureDataFormat = 28;  // mode-change protected
constexpr int kCaptureUpperBase = 30;
constexpr int kCaptureLowerBase = 31;
constexpr int kBaseRegisterCount = 16;  // without the extended set
constexpr int kRegisterCount = 32;

// Index register.
constexpr uint8_t kIndexInit = 0x80;
constexpr uint8_t kIndexMce = 0x40;
constexpr uint8_t kIndexTrd = 0x20;
constexpr uint8_t kIndexAddress = 0x1F;
constexpr uint8_t kIndexAddressBase = 0x0F;

// Status register. The PIO handshake bits rest as after reset: nothing
// moves data through port 3.
constexpr uint8_t kStatusInt = 0x01;
constexpr uint8_t kStatusPrdy = 0x02;
constexpr uint8_t kStatusPlr = 0x04;
constexpr uint8_t kStatusPul = 0x08;
constexpr uint8_t kStatusSampleError = 0x10;  // SER
constexpr uint8_t kStatusCrdy = 0x20;
constexpr uint8_t kStatusClr = 0x40;
constexpr uint8_t kStatusCul = 0x80;
constexpr uint8_t kStatusResting = 0xCC;  // CU/L, CL/R, PU/L, PL/R

// Register 8 (and bits 6-4 of register 28).
constexpr uint8_t kClockSource = 0x01;   // CSL: XTAL2 when set
constexpr uint8_t kClockDivider = 0x0E;  // CFS2-0
constexpr uint8_t kClockBits = kClockSource | kClockDivider;
constexpr uint8_t kStereo = 0x10;
constexpr uint8_t kCompanded = 0x20;  // C/L
constexpr uint8_t kSixteen = 0x40;    // FMT
constexpr uint8_t kFormatBits = kStereo | kCompanded | kSixteen;

// Registers 6 and 7.
constexpr uint8_t kDacMute = 0x80;
constexpr uint8_t kDacAttenuation = 0x3F;

// Register 9.
constexpr uint8_t kPlaybackEnable = 0x01;   // PEN
constexpr uint8_t kCaptureEnable = 0x02;    // CEN
constexpr uint8_t kSingleChannel = 0x04;    // SDC
constexpr uint8_t kAutocalibrate = 0x08;    // ACAL
constexpr uint8_t kPlaybackPio = 0x40;      // PPIO
constexpr uint8_t kCapturePio = 0x80;       // CPIO
constexpr uint8_t kConfigProtected = 0xCC;  // CPIO, PPIO, ACAL, SDC

// Register 10.
constexpr uint8_t kInterruptEnable = 0x02;   // IEN
constexpr uint8_t kExternalControl0 = 0x40;  // XCTL0
constexpr uint8_t kExternalControl1 = 0x80;  // XCTL1

// Register 11.
constexpr uint8_t kCaptureOverrun = 0x80;    // COR
constexpr uint8_t kPlaybackUnderrun = 0x40;  // PUR
constexpr uint8_t kCalibrating = 0x20;       // ACI
constexpr uint8_t kDrqStatus = 0x10;         // DRS

// Register 16.
constexpr uint8_t kDacZero = 0x01;  // DACZ: midscale instead of the last sample on underrun

// Register 24.
constexpr uint8_t kTimerInt = 0x40;              // TI
constexpr uint8_t kCaptureInt = 0x20;            // CI
constexpr uint8_t kPlaybackInt = 0x10;           // PI
constexpr uint8_t kCaptureOverrunFlag = 0x04;    // CO
constexpr uint8_t kPlaybackUnderrunFlag = 0x01;  // PU

constexpr uint8_t kIdAd1848 = 0x0A;

// ---- names, as the trace reader prints them -----------------------------------

constexpr std::array<const char*, kRegisterCount> kRegisterNames = {"LEFT_INPUT",
                                                                    "RIGHT_INPUT",
                                                                    "LEFT_AUX1",
                                                                    "RIGHT_AUX1",
                                                                    "LEFT_AUX2",
                                                                    "RIGHT_AUX2",
                                                                    "LEFT_DAC",
                                                                    "RIGHT_DAC",
                                                                    "DATA_FORMAT",
                                                                    "IFACE_CONFIG",
                                                                    "PIN_CONTROL",
                                                                    "ERROR_STATUS",
                                                                    "MODE_ID",
                                                                    "LOOPBACK",
                                                                    "UPPER_COUNT",
                                                                    "LOWER_COUNT",
                                                                    "ALT_FEATURE1",
                                                                    "ALT_FEATURE2",
                                                                    "LEFT_LINE",
                                                                    "RIGHT_LINE",
                                                                    "TIMER_LOW",
                                                                    "TIMER_HIGH",
                                                                    "R22",
                                                                    "R23",
                                                                    "ALT_STATUS",
                                                                    "VERSION_ID",
                                                                    "MONO_IO",
                                                                    "R27",
                                                                    "CAPTURE_FORMAT",
                                                                    "R29",
                                                                    "CAPTURE_UPPER_COUNT",
                                                                    "CAPTURE_LOWER_COUNT"};

// A bit, or a field of bits, with its datasheet name.
struct NamedBit {
    uint8_t mask;
    const char* name;
};

constexpr NamedBit kIndexBits[] = {{kIndexInit, "INIT"}, {kIndexMce, "MCE"}, {kIndexTrd, "TRD"}};
constexpr NamedBit kStatusBits[] = {{kStatusInt, "INT"},  {kStatusPrdy, "PRDY"},       {kStatusPlr, "PL/R"},
                                    {kStatusPul, "PU/L"}, {kStatusSampleError, "SER"}, {kStatusCrdy, "CRDY"},
                                    {kStatusClr, "CL/R"}, {kStatusCul, "CU/L"}};
constexpr NamedBit kConfigBits[] = {{kPlaybackEnable, "PEN"}, {kCaptureEnable, "CEN"}, {kSingleChannel, "SDC"},
                                    {kAutocalibrate, "ACAL"}, {kPlaybackPio, "PPIO"},  {kCapturePio, "CPIO"}};
constexpr NamedBit kPinBits[] = {{kInterruptEnable, "IEN"}, {kExternalControl0, "XCTL0"}, {kExternalControl1, "XCTL1"}};
constexpr NamedBit kErrorBits[] = {
    {kDrqStatus, "DRS"}, {kCalibrating, "ACI"}, {kPlaybackUnderrun, "PUR"}, {kCaptureOverrun, "COR"}};
constexpr NamedBit kAltStatusBits[] = {{kPlaybackUnderrunFlag, "PU"},
                                       {kCaptureOverrunFlag, "CO"},
                                       {kPlaybackInt, "PI"},
                                       {kCaptureInt, "CI"},
                                       {kTimerInt, "TI"}};

// The nominal rates of register 8's clock codes (XTAL1 for even codes,
// XTAL2 for odd), in whole hertz.
constexpr std::array<unsigned, 16> kNominalRates = {8000,  5512,  16000, 11025, 27429, 18900, 32000, 22050,
                                                    54857, 37800, 64000, 44100, 48000, 33075, 9600,  6615};

}  // namespace sim::codec_regs
