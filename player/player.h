// The player's own pieces: the .WAV header and the playback loop. ProgramMain
// (hw/hw.h) ties them to the driver.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint16_t WAVE_HEADER_BYTES = 44;
// The file played when the command line names none.
constexpr char DEFAULT_WAVE_NAME[] = "tst8s22.wav";
constexpr uint8_t PCM_FORMAT_TAG = 1;

// The first 44 bytes of a plain PCM .WAV file, byte for byte as the file
// holds them. Fields are kept as little-endian byte groups so that the record
// reads the same on a host of either byte order; the accessors decode them.
struct WaveHeaderRecord {
    uint8_t RiffId[4];
    uint8_t RiffSize[4];
    uint8_t FormType[4];
    uint8_t FormatId[4];
    uint8_t FormatSize[4];
    uint8_t wFormatTag[2];
    uint8_t nChannels[2];
    uint8_t nSamplesPerSec[4];
    uint8_t nAvgBytesPerSec[4];
    uint8_t nBlockAlign[2];
    uint8_t wBitsPerSample[2];
    uint8_t DataId[4];
    uint8_t DataSize[4];
};
static_assert(sizeof(WaveHeaderRecord) == WAVE_HEADER_BYTES, "the record is the file's first 44 bytes");

uint16_t Little16(const uint8_t bytes[2]);
uint32_t Little32(const uint8_t bytes[4]);

// What the player takes from the header once the format tag has passed.
struct WaveFormat {
    uint16_t stereo;      // nChannels >> 1, passed on as it comes out
    uint16_t sixteen;     // wBitsPerSample >> 4, passed on as it comes out
    uint32_t rate;        // nSamplesPerSec in full, for the format line
    uint16_t driverRate;  // its low 16 bits, for the driver
    uint8_t silence;
    const char* channelWord;
    const char* bitsWord;
};

// One read of one 44-byte item from the stream's current position; the
// bytes that a short file does not supply keep what the record held.
void ReadWaveHeader(FILE* wave, WaveHeaderRecord& header);
bool IsPcmHeader(const WaveHeaderRecord& header);
WaveFormat DeriveWaveFormat(const WaveHeaderRecord& header);

// The time the board takes to play one half-block of this format, in ms
// (rounded up), and the longest the player waits for a free half.
uint32_t HalfBlockMillis(const WaveFormat& format);
uint32_t FreeHalfWaitBound(const WaveFormat& format);

// How a play, or the whole key loop, came to its end.
enum class PlayEnd {
    finished,       // the data and its silence tail are in the halves
    exit_key,       // "x" or "X" at the prompt
    break_request,  // the user asked the program to end
    no_interrupt,   // no half came back within the bound
};

struct PlaySource {
    FILE* wave;
    const char* name;  // for the read-error line
    uint8_t silence;
    uint32_t waitBoundMs;
};

// One play: the data from byte 44 to the end into the halves the driver
// hands out, the last half completed with silence, then two silence halves.
// A read error ends the data as the end of the file would, with its line.
PlayEnd PlayWaveOnce(const PlaySource& source);

// The key loop: prompt, key, play, until "x"/"X", a break request or a
// board that stops handing out halves; then the stop message and the stop.
PlayEnd RunPlaybackLoop(const PlaySource& source);
