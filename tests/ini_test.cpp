// The settings lookup and its text stream, on files alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/dos_text_file.h"
#include "driver/tonevale.h"
#include "tests/support/driver_reset.h"

namespace {

using tvtest::TempDir;

class IniLookup : public ::testing::Test {
protected:
    void SetUp() override { tvtest::ResetDriver(); }
    void TearDown() override {
        if (open_) DosTextClose(file_);
    }

    DosTextFile& Open(const std::string& bytes) {
        const std::string path = dir_.write("TONEVALE.INI", bytes);
        EXPECT_TRUE(DosTextOpen(file_, path.c_str(), 65536));
        open_ = true;
        return file_;
    }

    // The value for key, or "<none>" when the lookup reports -1.
    std::string Lookup(const std::string& bytes, const char* key) {
        DosTextFile& file = Open(bytes);
        char value[128];
        std::strcpy(value, "untouched");
        const int16_t result = GetIniValue(key, value, sizeof value, file);
        if (result != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(value, "untouched");
            return "<none>";
        }
        return value;
    }

    TempDir dir_;
    DosTextFile file_{};
    bool open_ = false;
};

struct LookupCase {
    const char* what;
    std::string file;
    const char* key;
    std::string expected;
};

TEST_F(IniLookup, FindsValuesByTheFileRules) {
    const std::string filler81(81, 'X');
    const std::string filler82(82, 'X');
    const std::string filler83(83, 'X');
    const std::vector<LookupCase> cases = {
        {"plain key line", "Port=330\n", "Port", "330"},
        {"blank before =", "Port =330\n", "Port", "<none>"},
        {"blank after =", "Port= 330\n", "Port", ""},
        {"blanks around =", "Port = 330\n", "Port", "<none>"},
        {"leading blank", " Port=330\n", "Port", "<none>"},
        {"leading tab", "\tPort=330\n", "Port", "<none>"},
        {"file key lower case", "port=330\n", "Port", "330"},
        {"file key upper case", "PORT=330\n", "Port", "330"},
        {"asked key lower case", "Port=330\n", "port", "330"},
        {"longer key in the file", "WavePort=534\n", "Port", "<none>"},
        {"longer key in the file, suffix", "SBIRQ=7\n", "IRQ", "<none>"},
        {"shorter key in the file", "Por=330\n", "Port", "<none>"},
        {"key with a tail", "Ports=330\n", "Port", "<none>"},
        {"first of two lines wins", "IRQ=5\nIRQ=9\n", "IRQ", "5"},
        {"any order of keys", "DMA=1\nIRQ=5\nPort=330\n", "Port", "330"},
        {"value keeps its case", "Product=Koralix\n", "Product", "Koralix"},
        {"value holds a second =", "Port==330\n", "Port", "=330"},
        {"empty value", "IRQ=\n", "IRQ", ""},
        {"comment after a blank", "DMA=1 first channel\n", "DMA", "1"},
        {"comment after a tab", "DMA=1\tfirst channel\n", "DMA", "1"},
        {"comment holding an =", "DMA=1 x=2\n", "DMA", "1"},
        {"line without =", "Port 330\nPort=220\n", "Port", "220"},
        {"last line without break", "Port=330", "Port", "<none>"},
        {"only the last line lacks a break", "IRQ=5\nPort=330", "Port", "<none>"},
        {"line before the unbroken last one", "IRQ=5\nPort=330", "IRQ", "5"},
        {"Ctrl-Z hides what follows", "IRQ=5\n\x1APort=330\n", "Port", "<none>"},
        {"Ctrl-Z after the line", "Port=330\n\x1A", "Port", "330"},
        {"Ctrl-Z inside a line",
         "Port=33\x1A"
         "0\n",
         "Port", "<none>"},
        {"CR LF line", "Port=330\r\n", "Port", "330"},
        {"lone CR ends the counted part", "Port=33\r0\n", "Port", "33"},
        {"empty file", "", "Product", "<none>"},
        {"82-character piece, key in the next", filler82 + "Port=330\n", "Port", "330"},
        {"piece boundary inside the key", filler81 + "Port=330\n", "Port", "<none>"},
        {"one character too many", filler83 + "Port=330\n", "Port", "<none>"},
        {"two whole pieces", filler82 + filler82 + "Port=330\n", "Port", "330"},
        {"value cut at the piece end", "Product=" + std::string(74, 'A') + "KORALIX\n", "Product",
         std::string(74, 'A')},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Lookup(c.file, c.key), c.expected);
        DosTextClose(file_);
        open_ = false;
    }
}

TEST_F(IniLookup, EveryLookupSearchesFromTheTop) {
    DosTextFile& file = Open("A=1\nB=2\nC=3\n");
    char value[16];
    for (const char* key : {"C", "A", "B", "A"}) {
        ASSERT_EQ(GetIniValue(key, value, sizeof value, file), 0) << key;
        EXPECT_EQ(value[0] - '0', key[0] - 'A' + 1) << key;
    }
    EXPECT_EQ(GetIniValue("D", value, sizeof value, file), -1);
    EXPECT_EQ(GetIniValue("B", value, sizeof value, file), 0) << "a miss clears the end of file on the next lookup";
}

TEST_F(IniLookup, RefusesWhatDoesNotFitItsBuffer) {
    DosTextFile& file = Open("Port=12345678\n" + std::string(41, 'K') + "=1\n" + std::string(42, 'L') + "=2\n");
    char value[8];
    std::strcpy(value, "kept");
    EXPECT_EQ(GetIniValue("Port", value, sizeof value, file), -1) << "8 characters and the NUL need 9 bytes";
    EXPECT_STREQ(value, "kept");

    char wide[9];
    EXPECT_EQ(GetIniValue("Port", wide, sizeof wide, file), 0);
    EXPECT_STREQ(wide, "12345678");

    EXPECT_EQ(GetIniValue(std::string(41, 'k').c_str(), wide, sizeof wide, file), 0) << "41 is the longest key";
    EXPECT_STREQ(wide, "1");
    std::strcpy(wide, "kept");
    EXPECT_EQ(GetIniValue(std::string(42, 'L').c_str(), wide, sizeof wide, file), -1);
    EXPECT_STREQ(wide, "kept");
}

TEST_F(IniLookup, TextStreamReadsAsDosTextMode) {
    DosTextFile& file = Open("A\r\nB\rC\n" + std::string(84, 'x') +
                             "\nlast\r\n\x1A"
                             "after\n");
    char line[LINE_BUFFER_BYTES];
    std::vector<std::string> lines;
    while (DosTextGets(line, 83, file) != nullptr) lines.emplace_back(line);
    EXPECT_TRUE(DosTextEof(file));
    const std::vector<std::string> expected = {"A\n", "B\rC\n", std::string(82, 'x'), "xx\n", "last\n"};
    EXPECT_EQ(lines, expected);

    DosTextRewind(file);
    EXPECT_FALSE(DosTextEof(file));
    ASSERT_NE(DosTextGets(line, 83, file), nullptr);
    EXPECT_STREQ(line, "A\n");
}

TEST_F(IniLookup, EndOfFileIndicatorFollowsTheLastRead) {
    DosTextFile& file = Open("one\ntwo");
    char line[LINE_BUFFER_BYTES];
    ASSERT_NE(DosTextGets(line, 83, file), nullptr);
    EXPECT_FALSE(DosTextEof(file)) << "a read that stops at a line feed does not look further";
    ASSERT_NE(DosTextGets(line, 83, file), nullptr);
    EXPECT_STREQ(line, "two");
    EXPECT_TRUE(DosTextEof(file)) << "a read that met the end sets it, even with characters read";
    EXPECT_EQ(DosTextGets(line, 83, file), nullptr);
}

}  // namespace
