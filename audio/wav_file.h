// The .WAV file back-ends: the DAC's output written as a PCM .WAV file, for
// listening and for comparing runs byte by byte, and a .WAV file's samples as
// what the ADC captures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/audio.h"

namespace audio {

// A PCM .WAV file with the standard 44-byte header. The header describes the
// first format played; should the format change later, the later frames are
// written as they come (the file then holds what the DAC was given, which a
// reader of the header alone will misread: that is the run's fault, not the
// file's). The rate field is the exact rate rounded down to whole hertz, so
// 5512.5 Hz and 27428.57 Hz appear as 5512 and 27428, the figures by which the
// rate table names them. A file that no frame reached describes the format the
// DAC was last set to (8-bit mono at 8000 Hz if it never was), with no data.
// Sizes are fixed up at close() (or in the destructor). Every write and the close are checked: the first failure, or
// data past the 4 GiB limit of the format (which is dropped), is reported
// by error().
class WavFileSink final : public AudioSink {
public:
    // The RIFF size field is 32 bits and counts everything after its own 8
    // bytes: the 36 of the header that follow, the data and a pad byte.
    static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 1;

    // max_data_bytes: where the data is cut off; only tests ask for less.
    explicit WavFileSink(std::string path, uint64_t max_data_bytes = kMaxDataBytes);
    ~WavFileSink() override;
    WavFileSink(const WavFileSink&) = delete;
    WavFileSink& operator=(const WavFileSink&) = delete;

    void play(const AudioFormat& fmt, const uint8_t* frame, int bytes) override;
    void set_format(const AudioFormat& fmt) override;
    void close() override;

    bool ok() const { return error_.empty(); }
    std::string error() const override { return error_; }
    uint64_t data_bytes() const { return data_bytes_; }

private:
    void fail(const char* what);
    bool write_header();

    // Small enough to stay in the cache between the copy in and the write
    // out; a megabyte made every copy miss it.
    static constexpr size_t kBufferBytes = 1 << 17;

    std::string path_;
    uint64_t max_data_bytes_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    AudioFormat format_{};
    bool played_ = false;  // format_ is then the first frame's, for good
    uint64_t data_bytes_ = 0;
    std::string error_;
};

// The sample bytes of a .WAV file, in file order, then silence of the asked
// format. The file's chunks are walked from the RIFF header to its "data"
// chunk, whose size is honoured (a size past the end of the file means the
// rest of the file). The bytes are given as they are: the file's own format
// is not converted to the one the codec asks for.
class WavFileInput final : public InputSource {
public:
    explicit WavFileInput(std::string path);
    ~WavFileInput() override;
    WavFileInput(const WavFileInput&) = delete;
    WavFileInput& operator=(const WavFileInput&) = delete;

    void capture(const AudioFormat& fmt, uint8_t* frame, int bytes) override;

    bool ok() const { return error_.empty(); }
    std::string error() const { return error_; }
    // The file's own format, from its "fmt " chunk.
    const AudioFormat& file_format() const { return file_format_; }
    // True once every data byte has been given.
    bool ended() const { return remaining_ == 0; }

private:
    bool open_data();
    void fail(const std::string& what);

    static constexpr size_t kBufferBytes = 1 << 16;

    std::string path_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    AudioFormat file_format_{};
    uint64_t remaining_ = 0;
    std::string error_;
};

}  // namespace audio
