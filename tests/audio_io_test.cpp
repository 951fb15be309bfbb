// The .WAV output and input of the codec's audio: header fields as the RIFF
// format defines them, data round trips, chunk walking and bad files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audio/little_endian.h"
#include "audio/null.h"
#include "audio/wav_file.h"
#include "audio/wav_header.h"

namespace {

using audio::AudioFormat;

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "tvplay_audio_io_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

using audio::le::append32;
using audio::le::get16;
using audio::le::get32;
std::string tag(const std::vector<uint8_t>& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

void append_tag(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

TEST(WavFileSink, HeaderDescribesTheFirstFormat) {
    const struct {
        AudioFormat fmt;
        std::vector<uint8_t> frames;  // whole frames of that format
        uint32_t rate, byte_rate, block, bits, channels;
    } cases[] = {
        {{11025, 2, 1, 8}, {0x10, 0x20, 0x30}, 5512, 5512, 1, 8, 1},  // 5512.5 Hz rounds down
        {{44100, 1, 2, 16}, {1, 2, 3, 4, 5, 6, 7, 8}, 44100, 176400, 4, 16, 2},
        {{192000, 7, 1, 16}, {0xFF, 0x7F}, 27428, 54856, 2, 16, 1},
    };
    for (const auto& c : cases) {
        const std::string path = temp_path("header.wav");
        {
            audio::WavFileSink sink(path);
            ASSERT_TRUE(sink.ok()) << sink.error();
            const int block = static_cast<int>(c.block);
            for (size_t i = 0; i < c.frames.size(); i += c.block) sink.play(c.fmt, &c.frames[i], block);
            sink.close();
            EXPECT_TRUE(sink.ok()) << sink.error();
        }
        const std::vector<uint8_t> f = read_all(path);
        const uint32_t data = static_cast<uint32_t>(c.frames.size());
        const uint32_t pad = data & 1;
        ASSERT_EQ(f.size(), 44 + data + pad);
        EXPECT_EQ(tag(f, 0), "RIFF");
        EXPECT_EQ(get32(f, 4), 36 + data + pad);
        EXPECT_EQ(tag(f, 8), "WAVE");
        EXPECT_EQ(tag(f, 12), "fmt ");
        EXPECT_EQ(get32(f, 16), 16u);
        EXPECT_EQ(get16(f, 20), 1u);  // PCM
        EXPECT_EQ(get16(f, 22), c.channels);
        EXPECT_EQ(get32(f, 24), c.rate);
        EXPECT_EQ(get32(f, 28), c.byte_rate);
        EXPECT_EQ(get16(f, 32), c.block);
        EXPECT_EQ(get16(f, 34), c.bits);
        EXPECT_EQ(tag(f, 36), "data");
        EXPECT_EQ(get32(f, 40), data);
        EXPECT_EQ(std::vector<uint8_t>(f.begin() + 44, f.begin() + 44 + data), c.frames);
        if (pad) {
            EXPECT_EQ(f.back(), 0x80);  // the pad byte is 8-bit silence
        }
        std::remove(path.c_str());
    }
}

// A file that no frame reached names the format the DAC was last set to;
// once a frame is in, its format stays the header's.
TEST(WavFileSink, HeaderWithoutFramesNamesTheFormatLastSet) {
    const AudioFormat stereo16{22050, 1, 2, 16}, mono8{11025, 2, 1, 8}, mono16{44100, 1, 1, 16};
    const struct {
        std::vector<AudioFormat> set_before;
        bool frame;  // one frame of mono8, then mono16 set
        uint32_t rate, channels, bits, data;
    } cases[] = {
        {{}, false, 8000, 1, 8, 0},
        {{stereo16}, false, 22050, 2, 16, 0},
        {{stereo16, mono8}, false, 5512, 1, 8, 0},
        {{stereo16}, true, 5512, 1, 8, 1},
    };
    for (const auto& c : cases) {
        const std::string path = temp_path("format_set.wav");
        {
            audio::WavFileSink sink(path);
            for (const AudioFormat& f : c.set_before) sink.set_format(f);
            if (c.frame) {
                const uint8_t frame = 0x90;
                sink.play(mono8, &frame, 1);
                sink.set_format(mono16);
            }
            sink.close();
            EXPECT_TRUE(sink.ok()) << sink.error();
        }
        const std::vector<uint8_t> f = read_all(path);
        ASSERT_EQ(f.size(), 44u + c.data + (c.data & 1));
        EXPECT_EQ(get16(f, 22), c.channels);
        EXPECT_EQ(get32(f, 24), c.rate);
        EXPECT_EQ(get16(f, 34), c.bits);
        EXPECT_EQ(get32(f, 40), c.data);
        std::remove(path.c_str());
    }
}

TEST(WavFileSink, DestructorFixesTheHeaderWithoutClose) {
    const std::string path = temp_path("noclose.wav");
    {
        audio::WavFileSink sink(path);
        const uint8_t frame[2] = {0x34, 0x12};
        for (int i = 0; i < 1000; ++i) sink.play({48000, 1, 1, 16}, frame, 2);
    }
    const std::vector<uint8_t> f = read_all(path);
    ASSERT_EQ(f.size(), 44u + 2000u);
    EXPECT_EQ(get32(f, 40), 2000u);
    EXPECT_EQ(get32(f, 4), 2036u);
    EXPECT_EQ(get16(f, 44 + 1998), 0x1234u);
    std::remove(path.c_str());
}

TEST(WavFileSink, SoundBeyondTheFormatsLimitIsDroppedAndReported) {
    // The limit of the format is 4 GiB; a small one stands for it here.
    const std::string path = temp_path("full.wav");
    {
        audio::WavFileSink sink(path, 3000);
        const uint8_t frame[2] = {0x34, 0x12};
        for (int i = 0; i < 1000; ++i) sink.play({48000, 1, 1, 16}, frame, 2);
        EXPECT_TRUE(sink.ok()) << sink.error();
        for (int i = 0; i < 1000; ++i) sink.play({48000, 1, 1, 16}, frame, 2);
        sink.close();
        EXPECT_EQ(sink.error(),
                  "output file \"" + path + "\": more sound than a .WAV file can hold; the rest was dropped");
    }
    const std::vector<uint8_t> f = read_all(path);
    ASSERT_EQ(f.size(), 44u + 3000u);
    EXPECT_EQ(get32(f, 40), 3000u);
    EXPECT_EQ(audio::WavFileSink::kMaxDataBytes, 0xFFFFFFFFull - 36 - 1) << "the RIFF size's own limit";
    std::remove(path.c_str());
}

TEST(WavFileSink, AFailedWriteIsReported) {
    audio::WavFileSink sink("/dev/full");
    const uint8_t frame[1] = {0x80};
    for (int i = 0; i < 100; ++i) sink.play({8000, 1, 1, 8}, frame, 1);
    sink.close();
    EXPECT_EQ(sink.error(), "cannot write output file \"/dev/full\": No space left on device");
}

TEST(WavFileSink, UnwritablePathIsReported) {
    audio::WavFileSink sink("/nonexistent-dir/out.wav");
    EXPECT_FALSE(sink.ok());
    EXPECT_NE(sink.error().find("/nonexistent-dir/out.wav"), std::string::npos);
    const uint8_t frame[1] = {0x80};
    sink.play({8000, 1, 1, 8}, frame, 1);  // harmless
    sink.close();
}

TEST(WavFileInput, ReadsBackWhatTheSinkWroteThenSilence) {
    const std::string path = temp_path("roundtrip.wav");
    std::vector<uint8_t> data;
    for (int i = 0; i < 5000; ++i) data.push_back(static_cast<uint8_t>(i * 7));
    {
        audio::WavFileSink sink(path);
        for (size_t i = 0; i < data.size(); i += 2) sink.play({22050, 1, 2, 8}, &data[i], 2);
    }
    audio::WavFileInput input(path);
    ASSERT_TRUE(input.ok()) << input.error();
    EXPECT_EQ(input.file_format(), (AudioFormat{22050, 1, 2, 8}));
    std::vector<uint8_t> got(data.size());
    for (size_t i = 0; i < got.size(); i += 2) input.capture({22050, 1, 2, 8}, &got[i], 2);
    EXPECT_EQ(got, data);
    EXPECT_TRUE(input.ended());
    uint8_t after[4] = {1, 1, 1, 1};
    input.capture({22050, 1, 2, 16}, after, 4);
    EXPECT_EQ(std::vector<uint8_t>(after, after + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    std::remove(path.c_str());
}

TEST(WavFileInput, WalksChunksToTheData) {
    // An odd-sized chunk (with its pad byte) before "fmt ", a list after it,
    // and a data size past the end of the file.
    std::vector<uint8_t> f;
    append_tag(f, "RIFF");
    append32(f, 0);
    append_tag(f, "WAVE");
    append_tag(f, "junk");
    append32(f, 3);
    f.insert(f.end(), {9, 9, 9, 0});
    append_tag(f, "fmt ");
    append32(f, 16);
    f.insert(f.end(), {1, 0, 1, 0});
    append32(f, 8000);
    append32(f, 8000);
    f.insert(f.end(), {1, 0, 8, 0});
    append_tag(f, "LIST");
    append32(f, 4);
    append_tag(f, "INFO");
    append_tag(f, "data");
    append32(f, 100);
    f.insert(f.end(), {0x11, 0x22, 0x33});
    const std::string path = temp_path("chunks.wav");
    ASSERT_NO_FATAL_FAILURE(write_all(path, f));

    audio::WavFileInput input(path);
    ASSERT_TRUE(input.ok()) << input.error();
    EXPECT_EQ(input.file_format(), (AudioFormat{8000, 1, 1, 8}));
    uint8_t got[5];
    input.capture({8000, 1, 1, 8}, got, 5);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 5), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x80, 0x80}));
    std::remove(path.c_str());
}

TEST(WavFileInput, BadFilesAreReportedAndGiveSilence) {
    const std::string not_wav = temp_path("text.wav");
    ASSERT_NO_FATAL_FAILURE(write_all(not_wav, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'}));
    const std::string no_data = temp_path("nodata.wav");
    std::vector<uint8_t> header;
    append_tag(header, "RIFF");
    append32(header, 4);
    append_tag(header, "WAVE");
    ASSERT_NO_FATAL_FAILURE(write_all(no_data, header));

    for (const std::string& path : {not_wav, no_data, temp_path("missing.wav")}) {
        audio::WavFileInput input(path);
        EXPECT_FALSE(input.ok()) << path;
        EXPECT_NE(input.error().find(path), std::string::npos) << input.error();
        uint8_t got[2] = {0, 0};
        input.capture({8000, 1, 2, 8}, got, 2);
        EXPECT_EQ(got[0], 0x80);
        EXPECT_EQ(got[1], 0x80);
    }
    std::remove(not_wav.c_str());
    std::remove(no_data.c_str());
}

// The walk that the machine's input, wavcheck and the tests share: an
// extensible format names its sub-format's tag, a "fmt " chunk that the
// file cuts short is refused, and the data chunk's size is given as written.
TEST(WavWalk, TakesTheSubFormatAndRefusesAShortFormat) {
    std::vector<uint8_t> f;
    append_tag(f, "RIFF");
    append32(f, 0);
    append_tag(f, "WAVE");
    append_tag(f, "fmt ");
    append32(f, 40);
    f.insert(f.end(), {0xFE, 0xFF, 2, 0});  // WAVE_FORMAT_EXTENSIBLE, stereo
    append32(f, 48000);
    append32(f, 192000);
    f.insert(f.end(), {4, 0, 16, 0, 22, 0, 16, 0});
    append32(f, 3);                   // channel mask
    f.insert(f.end(), {1, 0, 0, 0});  // the sub-format: PCM
    f.insert(f.end(), 12, 0);
    append_tag(f, "data");
    append32(f, 0);  // a recorder stopped before it finished
    f.insert(f.end(), {1, 2, 3, 4});
    audio::WavLayout layout;
    ASSERT_EQ(audio::walk_wav(f.data(), f.size(), layout), audio::WavWalk::ok);
    EXPECT_EQ(layout.format_tag, 1);
    EXPECT_EQ(layout.channels, 2);
    EXPECT_EQ(layout.rate, 48000u);
    EXPECT_EQ(layout.bits, 16);
    EXPECT_EQ(layout.data_offset, 68u);
    EXPECT_EQ(layout.data_size, 0u);

    f.resize(12 + 8 + 14);  // the format chunk ends with the file
    EXPECT_EQ(audio::walk_wav(f.data(), f.size(), layout), audio::WavWalk::format_too_short);
    f.resize(4);
    EXPECT_EQ(audio::walk_wav(f.data(), f.size(), layout), audio::WavWalk::not_wave);
}

// A writer that adds no pad byte after odd data (mkwav) leaves the RIFF size
// at 36 plus the data; the machine's output counts its pad.
TEST(WavHeader, TheRiffSizeCountsThePadOnlyWhereOneFollows) {
    audio::WavHeader h;
    h.channels = 2;
    h.rate = 22050;
    h.bits = 16;
    h.data_bytes = 7;
    auto b = audio::encode_wav_header(h);
    const std::vector<uint8_t> bytes(b.begin(), b.end());
    EXPECT_EQ(get32(bytes, 4), 43u);
    EXPECT_EQ(get32(bytes, 28), 88200u);
    EXPECT_EQ(get16(bytes, 32), 4);
    EXPECT_EQ(get32(bytes, 40), 7u);
    h.pad_counted = true;
    b = audio::encode_wav_header(h);
    EXPECT_EQ(get32(std::vector<uint8_t>(b.begin(), b.end()), 4), 44u);
}

TEST(SilenceInput, GivesSilenceOfTheAskedFormat) {
    audio::SilenceInput silence;
    uint8_t b8[2] = {0, 0}, b16[4] = {1, 1, 1, 1};
    silence.capture({8000, 1, 2, 8}, b8, 2);
    silence.capture({8000, 1, 2, 16}, b16, 4);
    EXPECT_EQ(std::vector<uint8_t>(b8, b8 + 2), (std::vector<uint8_t>{0x80, 0x80}));
    EXPECT_EQ(std::vector<uint8_t>(b16, b16 + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
