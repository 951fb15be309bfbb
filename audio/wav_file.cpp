#include "audio/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/wav_header.h"

namespace audio {

namespace {

constexpr uint32_t kHeaderBytes = kWavHeaderBytes;
static_assert(WavFileSink::kMaxDataBytes + (kHeaderBytes - 8) + 1 == 0xFFFFFFFFull);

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
    const uint32_t data = static_cast<uint32_t>(data_bytes_);
    const uint32_t pad = data & 1;  // a RIFF chunk ends on an even offset

    WavHeader header;
    header.channels = static_cast<uint16_t>(fmt.channels);
    header.rate = rate;
    header.bits = static_cast<uint16_t>(fmt.bits);
    header.data_bytes = data;
    header.pad_counted = true;
    const auto h = encode_wav_header(header);

    // The pad byte is silence, so that a reader which takes everything after
    // the header as samples hears nothing of it.
    const uint8_t pad_byte = silence_byte(fmt);
    if (pad && std::fwrite(&pad_byte, 1, 1, file_) != 1) return false;
    return std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, kHeaderBytes, file_) == kHeaderBytes;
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

// Walks the chunks up to "data" and leaves the file at its first byte.
bool WavFileInput::open_data() {
    if (std::fseek(file_, 0, SEEK_END) != 0) return false;
    const long length = std::ftell(file_);
    const auto read = [this](uint64_t offset, uint8_t* out, size_t count) {
        return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, count, file_) == count;
    };
    WavLayout layout;
    switch (walk_wav(read, static_cast<uint64_t>(std::max(0L, length)), layout)) {
        case WavWalk::ok: break;
        case WavWalk::not_wave: fail("not a .WAV file (no RIFF/WAVE header)"); return false;
        case WavWalk::format_too_short: fail("its \"fmt \" chunk is too short"); return false;
        case WavWalk::no_data: fail("no \"data\" chunk"); return false;
    }
    if (layout.have_format) {
        file_format_.channels = layout.channels;
        file_format_.rate_num = layout.rate;
        file_format_.rate_den = 1;
        file_format_.bits = layout.bits;
    }
    const long after_header = std::max(0L, length - static_cast<long>(layout.data_offset));
    remaining_ = std::min<uint64_t>(layout.data_size, static_cast<uint64_t>(after_header));
    return std::fseek(file_, static_cast<long>(layout.data_offset), SEEK_SET) == 0;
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
