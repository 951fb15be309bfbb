// The .WAV format as the host side writes and reads it: the standard 44-byte
// PCM header, and the walk of a file's RIFF chunks to its sample data. The
// machine's output and input, mkwav, wavcheck and the tests use it; the
// player keeps the header record the way the program defines it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace audio {

constexpr size_t kWavHeaderBytes = 44;
constexpr uint16_t kWavFormatPcm = 1;
constexpr uint16_t kWavFormatExtensible = 0xFFFE;
// The "fmt " chunk of PCM: tag, channels, rate, byte rate, block, bits.
constexpr uint32_t kWavFmtBytes = 16;

// What the 44-byte header says. The byte rate and the block size follow
// from the rest.
struct WavHeader {
    uint16_t format_tag = kWavFormatPcm;
    uint16_t channels = 1;
    uint32_t rate = 8000;
    uint16_t bits = 8;
    uint32_t data_bytes = 0;
    // The RIFF size counts the pad byte that follows odd data, for a writer
    // that adds one.
    bool pad_counted = false;
};

std::array<uint8_t, kWavHeaderBytes> encode_wav_header(const WavHeader& header);

// A file's chunks from its RIFF/WAVE header to "data", each odd chunk
// followed by its pad byte: the format of the last "fmt " chunk before the
// data (the sub-format's tag for an extensible one), and where the data
// starts with the size its chunk gives, which may claim more than the file
// holds.
struct WavLayout {
    bool have_format = false;
    uint16_t format_tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint64_t data_offset = 0;
    uint32_t data_size = 0;
};

enum class WavWalk {
    ok,
    not_wave,          // no RIFF/WAVE header
    format_too_short,  // a "fmt " chunk of fewer than 16 bytes, or one the file cuts short
    no_data,           // no "data" chunk
};

// Reads count bytes at offset; false when the file has fewer there.
using WavBytesAt = std::function<bool(uint64_t offset, uint8_t* out, size_t count)>;

// file_size bytes read through read.
WavWalk walk_wav(const WavBytesAt& read, uint64_t file_size, WavLayout& layout);
// The same over bytes in memory.
WavWalk walk_wav(const uint8_t* bytes, size_t size, WavLayout& layout);

}  // namespace audio
