// The .WAV header: read once, one test, and the values derived from it.
#include "driver/tonevale.h"
#include "player/player.h"

namespace {

constexpr uint8_t SILENCE_16BIT = 0x00;
constexpr unsigned STEREO_SHIFT = 1;   // 2 or 3 channels give 1, 4 give 2
constexpr unsigned SIXTEEN_SHIFT = 4;  // 16..31 bits give 1, 32 give 2
constexpr uint32_t MIN_WAIT_BOUND_MS = 2000;
constexpr uint32_t WAIT_BOUND_PERIODS = 4;

}  // namespace

uint16_t Little16(const uint8_t bytes[2]) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

uint32_t Little32(const uint8_t bytes[4]) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void ReadWaveHeader(FILE* wave, WaveHeaderRecord& header) {
    // The result is not looked at: a short file leaves the rest as it was.
    (void)fread(&header, WAVE_HEADER_BYTES, 1, wave);
}

bool IsPcmHeader(const WaveHeaderRecord& header) { return Little16(header.wFormatTag) == PCM_FORMAT_TAG; }

WaveFormat DeriveWaveFormat(const WaveHeaderRecord& header) {
    WaveFormat format{};
    format.stereo = static_cast<uint16_t>(Little16(header.nChannels) >> STEREO_SHIFT);
    format.sixteen = static_cast<uint16_t>(Little16(header.wBitsPerSample) >> SIXTEEN_SHIFT);
    format.rate = Little32(header.nSamplesPerSec);
    format.driverRate = static_cast<uint16_t>(format.rate & 0xFFFFu);
    format.silence = format.sixteen != 0 ? SILENCE_16BIT : SILENCE_8BIT;
    format.channelWord = format.stereo != 0 ? "stereo" : "mono";
    format.bitsWord = format.sixteen != 0 ? "16-bit" : "8-bit";
    return format;
}

uint32_t HalfBlockMillis(const WaveFormat& format) {
    // The codec counts frames of one byte per channel and sample byte, as
    // the driver sets it up: any nonzero flag counts as one doubling.
    unsigned shift = (format.stereo != 0 ? 1u : 0u) + (format.sixteen != 0 ? 1u : 0u);
    uint32_t frames = HALF_BLOCK_BYTES >> shift;
    if (format.driverRate == 0) return 0;
    return (frames * 1000u + format.driverRate - 1) / format.driverRate;
}

uint32_t FreeHalfWaitBound(const WaveFormat& format) {
    uint32_t periods = WAIT_BOUND_PERIODS * HalfBlockMillis(format);
    return periods > MIN_WAIT_BOUND_MS ? periods : MIN_WAIT_BOUND_MS;
}
