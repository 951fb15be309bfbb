// The .WAV header as the player reads it: fields from little-endian bytes,
// a short file leaving the rest zero, the format test, and the values passed on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "audio/little_endian.h"
#include "player/player.h"

namespace {

// A 44-byte header with the fields the player looks at; the rest is filler
// that must not matter.
std::string Header(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::string h(44, '\xA5');
    auto put16 = [&](size_t at, uint16_t v) { audio::le::put16(reinterpret_cast<uint8_t*>(h.data()) + at, v); };
    put16(20, tag);
    put16(22, channels);
    put16(24, static_cast<uint16_t>(rate & 0xFFFF));
    put16(26, static_cast<uint16_t>(rate >> 16));
    put16(34, bits);
    return h;
}

WaveHeaderRecord FromBytes(const std::string& bytes) {
    WaveHeaderRecord header{};
    FILE* file =
        bytes.empty() ? fopen("/dev/null", "rb") : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    EXPECT_NE(file, nullptr);
    ReadWaveHeader(file, header);
    fclose(file);
    return header;
}

TEST(WaveHeader, FieldsAreDecodedFromLittleEndianBytes) {
    WaveHeaderRecord header = FromBytes(Header(1, 0x0102, 0x0A0B0C0D, 0x0304));
    EXPECT_EQ(Little16(header.wFormatTag), 1);
    EXPECT_EQ(Little16(header.nChannels), 0x0102);
    EXPECT_EQ(Little32(header.nSamplesPerSec), 0x0A0B0C0Du);
    EXPECT_EQ(Little16(header.wBitsPerSample), 0x0304);
}

struct DerivedCase {
    uint16_t channels;
    uint16_t bits;
    uint32_t rate;
    uint16_t stereo;
    uint16_t sixteen;
    uint16_t driverRate;
    uint8_t silence;
    const char* channelWord;
    const char* bitsWord;
};

TEST(WaveHeader, DerivedValuesComeFromPlainShifts) {
    const DerivedCase cases[] = {
        {1, 8, 22050, 0, 0, 22050, 0x80, "mono", "8-bit"}, {2, 16, 44100, 1, 1, 44100, 0x00, "stereo", "16-bit"},
        {0, 8, 8000, 0, 0, 8000, 0x80, "mono", "8-bit"},   {3, 8, 8000, 1, 0, 8000, 0x80, "stereo", "8-bit"},
        {4, 8, 8000, 2, 0, 8000, 0x80, "stereo", "8-bit"}, {1, 4, 8000, 0, 0, 8000, 0x80, "mono", "8-bit"},
        {1, 12, 8000, 0, 0, 8000, 0x80, "mono", "8-bit"},  {1, 24, 8000, 0, 1, 8000, 0x00, "mono", "16-bit"},
        {1, 32, 8000, 0, 2, 8000, 0x00, "mono", "16-bit"}, {1, 8, 87586, 0, 0, 22050, 0x80, "mono", "8-bit"},
        {1, 8, 65536, 0, 0, 0, 0x80, "mono", "8-bit"},
    };
    for (const DerivedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits, " << c.rate << " Hz");
        WaveHeaderRecord header = FromBytes(Header(1, c.channels, c.rate, c.bits));
        ASSERT_TRUE(IsPcmHeader(header));
        WaveFormat format = DeriveWaveFormat(header);
        EXPECT_EQ(format.stereo, c.stereo);
        EXPECT_EQ(format.sixteen, c.sixteen);
        EXPECT_EQ(format.rate, c.rate);
        EXPECT_EQ(format.driverRate, c.driverRate);
        EXPECT_EQ(format.silence, c.silence);
        EXPECT_STREQ(format.channelWord, c.channelWord);
        EXPECT_STREQ(format.bitsWord, c.bitsWord);
    }
}

TEST(WaveHeader, OnlyFormatTagOneIsPcm) {
    for (uint16_t tag : {0, 2, 3, 0x0101, 0xFFFE}) EXPECT_FALSE(IsPcmHeader(FromBytes(Header(tag, 1, 8000, 8)))) << tag;
    // Whatever else the bytes hold, 01 00 at offset 20 passes.
    std::string junk(44, '\xFF');
    junk[20] = 1;
    junk[21] = 0;
    EXPECT_TRUE(IsPcmHeader(FromBytes(junk)));
}

TEST(WaveHeader, AShortFileLeavesTheRestOfTheRecordZero) {
    EXPECT_FALSE(IsPcmHeader(FromBytes("")));

    std::string bytes(21, '\x33');
    bytes[20] = 1;
    WaveHeaderRecord header = FromBytes(bytes);
    ASSERT_TRUE(IsPcmHeader(header));  // byte 21, the tag's high byte, stays zero
    WaveFormat format = DeriveWaveFormat(header);
    EXPECT_STREQ(format.channelWord, "mono");
    EXPECT_STREQ(format.bitsWord, "8-bit");
    EXPECT_EQ(format.rate, 0u);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&header);
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(raw[i], 0x33) << i;
    for (size_t i = 21; i < sizeof header; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(WaveHeader, WaitBoundIsTwoSecondsOrFourHalfBlockPeriods) {
    WaveFormat format{};
    format.driverRate = 5512;  // 8-bit mono: 2756 frames take 500 ms
    EXPECT_EQ(HalfBlockMillis(format), 500u);
    EXPECT_EQ(FreeHalfWaitBound(format), 2000u);
    format.driverRate = 48000;
    format.stereo = 1;
    format.sixteen = 1;  // 689 frames: 14.4 ms, rounded up
    EXPECT_EQ(HalfBlockMillis(format), 15u);
    EXPECT_EQ(FreeHalfWaitBound(format), 2000u);
    format.driverRate = 100;  // no such rate reaches a play, but the bound follows it
    format.stereo = 0;
    format.sixteen = 0;
    EXPECT_EQ(FreeHalfWaitBound(format), 4u * 27560u);
}

}  // namespace
