// The .WAV header as the player reads it (one read of 44 bytes, one test,
// the derived values) and the .WAV file as the machine's Input reads it
// (its chunks walked to "data"), on fuzzed file bytes, against the rules
// of the header and of the RIFF layout written out here.
#include <cstring>
#include <string>

#include "audio/wav_file.h"
#include "driver/tonevale.h"
#include "player/player.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

uint32_t Le(std::string_view bytes, size_t at, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | (at + i < bytes.size() ? static_cast<uint8_t>(bytes[at + i]) : 0u);
    return value;
}

void CheckPlayerHeader(std::string_view bytes) {
    std::string copy(bytes);
    copy.push_back('\0');
    FILE* file = fmemopen(copy.data(), bytes.size(), "rb");
    FUZZ_CHECK(file != nullptr, "fmemopen");
    WaveHeaderRecord header{};
    ReadWaveHeader(file, header);
    std::fclose(file);

    // The record is the file's first 44 bytes; a short file leaves zeros.
    uint8_t expected[WAVE_HEADER_BYTES] = {};
    std::memcpy(expected, bytes.data(), std::min<size_t>(bytes.size(), WAVE_HEADER_BYTES));
    FUZZ_CHECK(std::memcmp(&header, expected, WAVE_HEADER_BYTES) == 0, "the record holds the file's first bytes");

    const uint32_t tag = Le(bytes, 20, 2);
    FUZZ_CHECK(IsPcmHeader(header) == (tag == 1), "only format tag 1 passes");
    const WaveFormat f = DeriveWaveFormat(header);
    const uint32_t channels = Le(bytes, 22, 2);
    const uint32_t rate = Le(bytes, 24, 4);
    const uint32_t bits = Le(bytes, 34, 2);
    FUZZ_CHECK(f.stereo == channels / 2, "stereo is nChannels shifted right by one");
    FUZZ_CHECK(f.sixteen == bits / 16, "sixteen is wBitsPerSample shifted right by four");
    FUZZ_CHECK(f.rate == rate && f.driverRate == (rate & 0xFFFF), "the rate in full, and its low 16 bits");
    FUZZ_CHECK(f.silence == (bits >= 16 ? 0x00 : 0x80), "the silence byte");
    FUZZ_CHECK(std::strcmp(f.channelWord, channels >= 2 ? "stereo" : "mono") == 0, "the channel word");
    FUZZ_CHECK(std::strcmp(f.bitsWord, bits >= 16 ? "16-bit" : "8-bit") == 0, "the bits word");

    // The half-block's playing time, rounded up, and the wait bound above it.
    const uint64_t bytesPerFrame = (f.stereo ? 2u : 1u) * (f.sixteen ? 2u : 1u);
    const uint64_t frames = HALF_BLOCK_BYTES / bytesPerFrame;
    const uint64_t ms = HalfBlockMillis(f);
    const uint64_t r = f.driverRate;
    if (r == 0) {
        FUZZ_CHECK(ms == 0, "no rate, no playing time");
    } else {
        FUZZ_CHECK(ms * r >= frames * 1000 && (ms - 1) * r < frames * 1000,
                   "the playing time rounded up: " + std::to_string(ms) + " ms");
    }
    const uint32_t bound = FreeHalfWaitBound(f);
    FUZZ_CHECK(bound >= 2000 && bound >= 4 * ms && (bound == 2000 || bound == 4 * ms),
               "the wait bound is max(2 s, 4 half-block periods)");
}

struct ChunkModel {
    bool ok = false;
    size_t dataAt = 0;
    size_t dataBytes = 0;
    uint32_t channels = 1, rate = 8000, bits = 8;  // without a "fmt " chunk
};

// RIFF, WAVE, then chunks of id and size, each padded to an even size, up
// to "data", whose size is cut to what the file holds; a "fmt " chunk of
// fewer than 16 bytes is a fault.
ChunkModel WalkChunks(std::string_view bytes) {
    ChunkModel m;
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return m;
    uint64_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        const uint64_t size = Le(bytes, at + 4, 4);
        at += 8;
        if (id == "data") {
            m.ok = true;
            m.dataAt = at;
            m.dataBytes = static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - at));
            return m;
        }
        if (id == "fmt ") {
            if (size < 16 || at + 16 > bytes.size()) return m;
            m.channels = Le(bytes, at + 2, 2);
            m.rate = Le(bytes, at + 4, 4);
            m.bits = Le(bytes, at + 14, 2);
        }
        at += size + (size & 1);
    }
    return m;
}

void CheckInputFile(std::string_view bytes) {
    fuzz::ScratchFile file;
    {
        FILE* out = std::fopen(file.path().c_str(), "wb");
        FUZZ_CHECK(out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size(), "scratch file");
        std::fclose(out);
    }
    const ChunkModel m = WalkChunks(bytes);
    audio::WavFileInput input(file.path());
    FUZZ_CHECK(input.ok() == m.ok, "the file is read as the chunks say: " + input.error());
    if (m.ok) {
        FUZZ_CHECK(input.file_format().channels == static_cast<int>(m.channels) &&
                       input.file_format().rate_num == m.rate && input.file_format().bits == static_cast<int>(m.bits),
                   "the format of the last \"fmt \" chunk before \"data\"");
    }
    // The data bytes as they are, then silence of the asked format.
    const audio::AudioFormat asked{22050, 1, 2, 16};
    std::string got;
    uint8_t frame[4];
    const size_t want = m.ok ? m.dataBytes : 0;
    while (got.size() < want + 8) {
        input.capture(asked, frame, sizeof frame);
        got.append(reinterpret_cast<char*>(frame), sizeof frame);
    }
    const std::string expected =
        std::string(bytes.substr(m.ok ? m.dataAt : 0, want)) + std::string(got.size() - want, '\0');
    FUZZ_CHECK(got == expected, "the data chunk's bytes, then silence");
    FUZZ_CHECK(input.ended(), "every data byte given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckPlayerHeader(bytes);
    CheckInputFile(bytes);
    return 0;
}
