#include "audio/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace audio {

namespace {

constexpr uint32_t kHeaderBytes = 44;
constexpr uint32_t kFmtChunkBytes = 16;
constexpr uint16_t kFormatPcm = 1;
static_assert(WavFileSink::kMaxDataBytes + (kHeaderBytes - 8) + 1 == 0xFFFFFFFFull);

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

uint32_t get16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

constexpr uint32_t kFmtMinBytes = 16;

}  // namespace

WavFileSink::WavFileSink(std::string path, uint64_t max_data_bytes)
    : path_(std::move(path)), max_data_bytes_(std::min(max_data_bytes, kMaxDataBytes)) {
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) {
        fail("cannot create output file");
        return;
    }
    buffer_ = std::make_unique<char[]>(kBufferBytes);
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
    // Room for the header, which close() writes once the sizes are known.
    const uint8_t zeros[kHeaderBytes] = {};
    if (std::fwrite(zeros, 1, kHeaderBytes, file_) != kHeaderBytes) fail("cannot write output file");
}

WavFileSink::~WavFileSink() { close(); }

void WavFileSink::fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " \"" + path_ + "\": " + std::strerror(errno);
}

void WavFileSink::play(const AudioFormat& fmt, const uint8_t* frame, int bytes) {
    if (!file_ || bytes <= 0) return;
    if (!played_) {
        format_ = fmt;
        played_ = true;
    }
    if (data_bytes_ + static_cast<uint64_t>(bytes) > max_data_bytes_) {
        if (error_.empty())
            error_ = "output file \"" + path_ + "\": more sound than a .WAV file can hold; the rest was dropped";
        return;
    }
    if (std::fwrite(frame, 1, static_cast<size_t>(bytes), file_) != static_cast<size_t>(bytes)) {
        fail("cannot write output file");
        return;
    }
    data_bytes_ += static_cast<uint64_t>(bytes);
}

void WavFileSink::set_format(const AudioFormat& fmt) {
    if (!played_) format_ = fmt;
}

bool WavFileSink::write_header() {
    const AudioFormat fmt = format_;
    const uint32_t rate = fmt.rate_den ? fmt.rate_num / fmt.rate_den : 0;
    const uint32_t block = static_cast<uint32_t>(frame_bytes(fmt));
    const uint32_t data = static_cast<uint32_t>(data_bytes_);
    const uint32_t pad = data & 1;  // a RIFF chunk ends on an even offset

    uint8_t h[kHeaderBytes];
    std::memcpy(h + 0, "RIFF", 4);
    put32(h + 4, kHeaderBytes - 8 + data + pad);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put32(h + 16, kFmtChunkBytes);
    put16(h + 20, kFormatPcm);
    put16(h + 22, static_cast<uint32_t>(fmt.channels));
    put32(h + 24, rate);
    put32(h + 28, rate * block);
    put16(h + 32, block);
    put16(h + 34, static_cast<uint32_t>(fmt.bits));
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);

    // The pad byte is silence, so that a reader which takes everything after
    // the header as samples hears nothing of it.
    const uint8_t pad_byte = silence_byte(fmt);
    if (pad && std::fwrite(&pad_byte, 1, 1, file_) != 1) return false;
    return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, kHeaderBytes, file_) == kHeaderBytes;
}

void WavFileSink::close() {
    if (!file_) return;
    if (!write_header()) fail("cannot write output file");
    if (std::fclose(file_) != 0) fail("cannot write output file");
    file_ = nullptr;
}

WavFileInput::WavFileInput(std::string path) : path_(std::move(path)) {
    file_ = std::fopen(path_.c_str(), "rb");
    if (!file_) {
        fail(std::string("cannot open: ") + std::strerror(errno));
        return;
    }
    buffer_ = std::make_unique<char[]>(kBufferBytes);
    std::setvbuf(file_, buffer_.get(), _IOFBF, kBufferBytes);
    if (!open_data()) remaining_ = 0;
}

WavFileInput::~WavFileInput() {
    if (file_) std::fclose(file_);
}

void WavFileInput::fail(const std::string& what) {
    if (error_.empty()) error_ = "\"" + path_ + "\": " + what;
}

bool WavFileInput::read_chunk_header(char id[4], uint32_t& size) {
    uint8_t h[8];
    if (std::fread(h, 1, sizeof h, file_) != sizeof h) return false;
    std::memcpy(id, h, 4);
    size = get32(h + 4);
    return true;
}

bool WavFileInput::read_fmt(uint32_t size) {
    uint8_t f[kFmtMinBytes];
    if (size < kFmtMinBytes || std::fread(f, 1, sizeof f, file_) != sizeof f) {
        fail("its \"fmt \" chunk is too short");
        return false;
    }
    file_format_.channels = static_cast<int>(get16(f + 2));
    file_format_.rate_num = get32(f + 4);
    file_format_.rate_den = 1;
    file_format_.bits = static_cast<int>(get16(f + 14));
    // Skip any extension, and the pad byte of an odd-sized chunk.
    const long rest = static_cast<long>(size - kFmtMinBytes + (size & 1));
    return std::fseek(file_, rest, SEEK_CUR) == 0;
}

// Walks the chunks up to "data" and leaves the file at its first byte.
bool WavFileInput::open_data() {
    if (std::fseek(file_, 0, SEEK_END) != 0) return false;
    const long length = std::ftell(file_);
    std::rewind(file_);

    uint8_t riff[12];
    if (std::fread(riff, 1, sizeof riff, file_) != sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        fail("not a .WAV file (no RIFF/WAVE header)");
        return false;
    }
    char id[4];
    uint32_t size = 0;
    while (read_chunk_header(id, size)) {
        if (std::memcmp(id, "data", 4) == 0) {
            const long here = std::ftell(file_);
            remaining_ = std::min<uint64_t>(size, static_cast<uint64_t>(std::max(0L, length - here)));
            return true;
        }
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (!read_fmt(size)) return false;
        } else if (std::fseek(file_, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) {
            break;
        }
    }
    fail("no \"data\" chunk");
    return false;
}

void WavFileInput::capture(const AudioFormat& fmt, uint8_t* frame, int bytes) {
    if (bytes <= 0) return;
    size_t got = 0;
    if (file_ && remaining_ > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, static_cast<uint64_t>(bytes)));
        got = std::fread(frame, 1, want, file_);
        remaining_ = got == want ? remaining_ - got : 0;  // a read error ends the data
    }
    std::memset(frame + got, silence_byte(fmt), static_cast<size_t>(bytes) - got);
}

}  // namespace audio
