#include "audio/wav_header.h"

#include <algorithm>
#include <cstring>

#include "audio/little_endian.h"

namespace audio {

namespace {

constexpr uint64_t kRiffBytes = 12;   // "RIFF", its size, "WAVE"
constexpr uint64_t kChunkHeader = 8;  // id and size
// WAVE_FORMAT_EXTENSIBLE: its "fmt " chunk holds the sub-format's GUID,
// whose first two bytes are the real tag, from byte 24.
constexpr uint32_t kExtensibleFmtBytes = 40;
constexpr size_t kSubFormatAt = 24;

// A "fmt " chunk of available bytes.
bool read_format(const WavBytesAt& read, uint64_t at, uint64_t available, WavLayout& layout) {
    uint8_t f[kExtensibleFmtBytes] = {};
    const size_t want = available >= kExtensibleFmtBytes ? kExtensibleFmtBytes : kWavFmtBytes;
    if (available < kWavFmtBytes || !read(at, f, want)) return false;
    layout.have_format = true;
    layout.format_tag = le::get16(f);
    if (layout.format_tag == kWavFormatExtensible && want == kExtensibleFmtBytes)
        layout.format_tag = le::get16(f + kSubFormatAt);
    layout.channels = le::get16(f + 2);
    layout.rate = le::get32(f + 4);
    layout.bits = le::get16(f + 14);
    return true;
}

}  // namespace

std::array<uint8_t, kWavHeaderBytes> encode_wav_header(const WavHeader& h) {
    const uint32_t block = uint32_t{h.channels} * (h.bits / 8u);
    const uint32_t pad = h.pad_counted ? h.data_bytes & 1 : 0;
    std::array<uint8_t, kWavHeaderBytes> b{};
    std::memcpy(&b[0], "RIFF", 4);
    le::put32(&b[4], static_cast<uint32_t>(kWavHeaderBytes - kChunkHeader) + h.data_bytes + pad);
    std::memcpy(&b[8], "WAVEfmt ", 8);
    le::put32(&b[16], kWavFmtBytes);
    le::put16(&b[20], h.format_tag);
    le::put16(&b[22], h.channels);
    le::put32(&b[24], h.rate);
    le::put32(&b[28], h.rate * block);
    le::put16(&b[32], block);
    le::put16(&b[34], h.bits);
    std::memcpy(&b[36], "data", 4);
    le::put32(&b[40], h.data_bytes);
    return b;
}

WavWalk walk_wav(const WavBytesAt& read, uint64_t file_size, WavLayout& layout) {
    uint8_t riff[kRiffBytes];
    if (file_size < kRiffBytes || !read(0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return WavWalk::not_wave;
    for (uint64_t at = kRiffBytes; at + kChunkHeader <= file_size;) {
        uint8_t chunk[kChunkHeader];
        if (!read(at, chunk, sizeof chunk)) break;
        const uint64_t body = at + kChunkHeader;
        const uint32_t size = le::get32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            layout.data_offset = body;
            layout.data_size = size;
            return WavWalk::ok;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0 &&
            !read_format(read, body, std::min<uint64_t>(size, file_size - body), layout))
            return WavWalk::format_too_short;
        at = body + size + (size & 1);
    }
    return WavWalk::no_data;
}

WavWalk walk_wav(const uint8_t* bytes, size_t size, WavLayout& layout) {
    const auto read = [&](uint64_t offset, uint8_t* out, size_t count) {
        if (offset > size || count > size - offset) return false;
        std::memcpy(out, bytes + offset, count);
        return true;
    };
    return walk_wav(read, size, layout);
}

}  // namespace audio
