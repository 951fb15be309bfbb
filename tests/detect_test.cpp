// Detection: the settings file read into the driver state, and the probe of
// the board at the ports it names.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "tests/support/driver_reset.h"
#include "tests/support/test_machine.h"

namespace {

using tvtest::DefaultIni;
using tvtest::IniFixture;
using tvtest::port_accesses;
using tvtest::ScopedSettingsVariable;
using tvtest::SettingsDir;
using tvtest::TestMachine;

using Lines = std::vector<std::string>;

struct Settings {
    const int16_t* table;
    uint16_t base;
    uint16_t wave;
    int16_t midi_irq;
    int16_t wave_irq;
    int16_t dma;
    bool operator==(const Settings&) const = default;
};

Settings Current() {
    return {DriverState.IrqCodeTable, DriverState.BasePort, DriverState.WavePort,
            DriverState.MidiIrq,      DriverState.WaveIrq,  DriverState.DmaChannel};
}

std::ostream& operator<<(std::ostream& os, const Settings& s) {
    const char* table = s.table == DefaultIrqCodes ? "default" : s.table == AltIrqCodes ? "alt" : "none";
    return os << "{" << table << std::hex << " port " << s.base << " wave " << s.wave << std::dec << " irq "
              << s.midi_irq << " sbirq " << s.wave_irq << " dma " << s.dma << "}";
}

// The probe of the default machine's ports: status, index, pattern, read-back,
// codec index (0x40 once the codec is ready: MCE is set at its reset).
Lines Probe(const char* first_index, const char* read_back, const char* codec_index) {
    return {"in 0332 00", std::string("in 0334 ") + first_index, "out 0334 f5", std::string("in 0334 ") + read_back,
            std::string("in 0534 ") + codec_index};
}

class Detection : public ::testing::Test {
protected:
    void SetUp() override { tvtest::ResetDriver(); }
};

TEST_F(Detection, ReadsTheSettingsOfAFileAndFindsTheBoard) {
    struct Case {
        const char* fixture;
        Settings expected;
    };
    const Case cases[] = {
        {"default.ini", {DefaultIrqCodes, 0x330, 0x534, 9, 7, 1}},
        // CR LF lines, Ctrl-Z at the end, 0x and h forms, IRQ=02.
        {"dos_written.ini", {AltIrqCodes, 0x330, 0x534, 9, 7, 1}},
        // Blanks around "=", a leading tab, first hit wins, 10330, SBIRQ=2, comments.
        {"hand_written.ini", {AltIrqCodes, 0x330, 0x534, 5, 9, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        tvtest::ResetDriver();
        TestMachine m;
        SettingsDir dir(IniFixture(c.fixture));
        EXPECT_EQ(DetectBoard(), 0);
        EXPECT_EQ(Current(), c.expected);
        EXPECT_EQ(DriverState.BoardType, 1);
        EXPECT_EQ(DriverState.DetectedMark, 0xED);
        EXPECT_EQ(port_accesses(m.trace()), Probe("10", "15", "40"));
    }
}

TEST_F(Detection, MissingKeyStopsBeforeAnyPortAccess) {
    const Settings none{nullptr, 0, 0, 0, 0, 0};
    struct Case {
        const char* missing;
        Settings expected;
    };
    const Case cases[] = {
        {"Product", none},
        {"Port", {DefaultIrqCodes, 0, 0, 0, 0, 0}},
        {"WavePort", {DefaultIrqCodes, 0x330, 0, 0, 0, 0}},
        {"IRQ", {DefaultIrqCodes, 0x330, 0x534, 0, 0, 0}},
        {"SBIRQ", {DefaultIrqCodes, 0x330, 0x534, 9, 0, 0}},
        {"DMA", {DefaultIrqCodes, 0x330, 0x534, 9, 7, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        tvtest::ResetDriver();
        TestMachine m;
        std::string ini = DefaultIni();
        const std::string line = std::string("\n") + c.missing + "=";
        const size_t at = ini.find(line);
        ASSERT_NE(at, std::string::npos);
        ini.erase(at + 1, ini.find('\n', at + 1) - at);
        SettingsDir dir(ini);
        EXPECT_EQ(DetectBoard(), -1);
        EXPECT_EQ(Current(), c.expected);
        EXPECT_EQ(DriverState.DetectedMark, 0);
        EXPECT_TRUE(port_accesses(m.trace()).empty());
    }
}

TEST_F(Detection, UnexaminedLastLinesCountAsMissing) {
    const Settings all_but_dma{DefaultIrqCodes, 0x330, 0x534, 9, 7, 0};
    for (const char* fixture : {"dma_after_ctrlz.ini", "dma_without_break.ini"}) {
        SCOPED_TRACE(fixture);
        tvtest::ResetDriver();
        TestMachine m;
        SettingsDir dir(IniFixture(fixture));
        EXPECT_EQ(DetectBoard(), -1);
        EXPECT_EQ(Current(), all_but_dma);
        EXPECT_TRUE(port_accesses(m.trace()).empty());
    }
}

TEST_F(Detection, ASettingsFileOfMoreThan65536BytesIsNotFound) {
    // Far above any real settings file: a bigger one is taken as not there,
    // whatever it holds, so that an endless one cannot hang detection.
    const auto padded = [](size_t size) {
        std::string ini = DefaultIni();
        ini += std::string(size - ini.size() - 1, 'x') + "\n";
        return ini;
    };
    struct Case {
        const char* what;
        std::string ini;
        int16_t result;
    };
    const Case cases[] = {
        {"65536 bytes", padded(65536), 0},
        {"65537 bytes", padded(65537), -1},
        {"a megabyte", padded(1 << 20), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::ResetDriver();
        TestMachine m;
        SettingsDir dir(c.ini);
        EXPECT_EQ(DetectBoard(), c.result);
        if (c.result != 0) {
            EXPECT_EQ(Current(), (Settings{nullptr, 0, 0, 0, 0, 0}));
            EXPECT_TRUE(port_accesses(m.trace()).empty());
        }
    }
    tvtest::ResetDriver();
    TestMachine m;
    tvtest::TempDir dir;
    std::filesystem::create_symlink("/dev/zero", dir.path() + "/TONEVALE.INI");
    ScopedSettingsVariable variable{dir.path()};
    EXPECT_EQ(DetectBoard(), -1);
    EXPECT_TRUE(m.trace().empty());
}

TEST_F(Detection, DmaChannelWithoutATableRowFailsBeforeTheProbe) {
    for (const char* dma : {"4", "-1", "65540", "9"}) {
        SCOPED_TRACE(dma);
        tvtest::ResetDriver();
        DriverState.DmaChannel = 2;
        TestMachine m;
        std::string ini = DefaultIni();
        ini.replace(ini.find("DMA=1"), 5, std::string("DMA=") + dma);
        SettingsDir dir(ini);
        EXPECT_EQ(DetectBoard(), -1);
        EXPECT_EQ(DriverState.DmaChannel, 2) << "a channel without a row is never stored";
        EXPECT_EQ(DriverState.WaveIrq, 7);
        EXPECT_TRUE(port_accesses(m.trace()).empty());
    }
}

TEST_F(Detection, ParsesNumbersByStrtolRulesCutTo16Bits) {
    struct Case {
        const char* key;
        const char* value;
        int expected;
    };
    const Case cases[] = {
        {"Port", "330", 0x330},
        {"Port", "0x330", 0x330},
        {"Port", "0X330", 0x330},
        {"Port", "330h", 0x330},
        {"Port", "10330", 0x330},
        {"Port", "", 0},
        {"Port", "=330", 0},
        {"Port", "0x", 0},
        {"Port", "0xg1", 0},
        {"Port", "+aBc", 0xABC},
        {"Port", "-1", 0xFFFF},
        {"Port", "fffff", 0xFFFF},
        {"Port", "123456789ab", 0x89AB},  // beyond 32 bits: still the low 16 bits
        {"IRQ", "2", 9},
        {"IRQ", "02", 9},
        {"IRQ", "+2", 9},
        {"IRQ", "65538", 9},
        {"IRQ", "-2", -2},
        {"IRQ", "10", 10},
        {"IRQ", "0x10", 0},
        {"IRQ", "7x", 7},
        {"IRQ", "", 0},
        {"IRQ", "99999999999", static_cast<int16_t>(99999999999LL & 0xFFFF)},
        {"SBIRQ", "2", 9},
        {"SBIRQ", "15", 15},
        {"DMA", "2", 2},
        {"DMA", "65537", 1},
        {"DMA", "03", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        tvtest::ResetDriver();
        TestMachine m;
        std::string ini = DefaultIni();
        const std::string line = std::string("\n") + c.key + "=";
        const size_t at = ini.find(line) + line.size();
        ini.replace(at, ini.find('\n', at) - at, c.value);
        SettingsDir dir(ini);
        DetectBoard();
        const std::string key = c.key;
        const int got = key == "Port"    ? DriverState.BasePort
                        : key == "IRQ"   ? DriverState.MidiIrq
                        : key == "SBIRQ" ? DriverState.WaveIrq
                                         : DriverState.DmaChannel;
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(Detection, ProductChoosesTheIrqCodeTable) {
    struct Case {
        const char* product;
        const int16_t* table;
    };
    const Case cases[] = {
        {"Koralix", AltIrqCodes},    {"my-koralix-card", AltIrqCodes},
        {"VENTRA_Q", AltIrqCodes},   {"superVentra_Q2", AltIrqCodes},
        {"", DefaultIrqCodes},       {"Ventra Q", DefaultIrqCodes},
        {"KORALI", DefaultIrqCodes}, {"Tonevale", DefaultIrqCodes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        tvtest::ResetDriver();
        TestMachine m;
        SettingsDir dir(DefaultIni(c.product));
        EXPECT_EQ(DetectBoard(), 0);
        EXPECT_EQ(DriverState.IrqCodeTable, c.table);
    }
}

TEST_F(Detection, SettingsPathFromTheVariable) {
    struct Case {
        const char* variable;
        const char* path;
    };
    const Case cases[] = {
        {"/no/such/dir", "/no/such/dir/TONEVALE.INI"},
        {"/no/such/dir/", "/no/such/dir/TONEVALE.INI"},
        {"/no/such/dir//", "/no/such/dir//TONEVALE.INI"},
        {"/", "/TONEVALE.INI"},
        {"", "/TONEVALE.INI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        tvtest::ResetDriver();
        TestMachine m;
        ScopedSettingsVariable variable{std::string(c.variable)};
        EXPECT_EQ(DetectBoard(), -1);
        EXPECT_STREQ(PathBuffer, c.path);
        EXPECT_EQ(Current(), (Settings{nullptr, 0, 0, 0, 0, 0}));
    }
}

TEST_F(Detection, UnsetVariableFailsWithNothingChanged) {
    TestMachine m;
    ScopedSettingsVariable variable{std::nullopt};
    EXPECT_EQ(DetectBoard(), -1);
    EXPECT_EQ(PathBuffer[0], '\0');
    EXPECT_TRUE(m.trace().empty());
}

TEST_F(Detection, LongDirectoriesWorkUntilThePathBufferIsFull) {
    // A real directory far longer than DOS allows.
    tvtest::TempDir root;
    std::string deep = root.path();
    while (deep.size() < 300) deep += "/a-rather-long-directory-name";
    std::filesystem::create_directories(deep);
    {
        TestMachine m;
        ScopedSettingsVariable variable{deep + "/"};
        std::FILE* f = std::fopen((deep + "/TONEVALE.INI").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(DefaultIni().c_str(), f);
        std::fclose(f);
        EXPECT_EQ(DetectBoard(), 0);
    }
    // The longest directory that fits: 1010 characters, "/TONEVALE.INI" and the NUL make 1024.
    const std::string longest = "/" + std::string(PATH_BUFFER_BYTES - 15, 'd');
    for (const std::string& dir : {longest, longest + "/"}) {
        tvtest::ResetDriver();
        TestMachine m;
        ScopedSettingsVariable variable{dir};
        EXPECT_EQ(DetectBoard(), -1);
        EXPECT_EQ(std::strlen(PathBuffer), PATH_BUFFER_BYTES - 1u);
    }
    tvtest::ResetDriver();
    TestMachine m;
    ScopedSettingsVariable variable{longest + "d"};
    EXPECT_EQ(DetectBoard(), -1);
    EXPECT_EQ(PathBuffer[0], '\0') << "a path that does not fit is not written at all";
}

TEST_F(Detection, ProbeReadsTheBoardClass) {
    struct Case {
        int board_class;
        const char* first_index;
        const char* read_back;
    };
    const Case cases[] = {{0, "00", "05"}, {1, "10", "15"}, {2, "80", "85"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board_class);
        tvtest::ResetDriver();
        sim::MachineConfig config;
        config.board_class = c.board_class;
        TestMachine m(config);
        SettingsDir dir(DefaultIni());
        EXPECT_EQ(DetectBoard(), 0);
        EXPECT_EQ(DriverState.BoardType, c.board_class);
        EXPECT_EQ(port_accesses(m.trace()), Probe(c.first_index, c.read_back, "40"));
    }
}

TEST_F(Detection, ProbeClassesFromTheReadBack) {
    struct Case {
        uint8_t forced;
        int result;
        int board_type;   // -1: not written
        size_t accesses;  // of the five
    };
    const Case cases[] = {
        {0x85, 0, 2, 5},   {0x15, 0, 1, 5}, {0x05, 0, 0, 5},   {0x45, 0, 1, 5},   {0xC5, 0, 2, 5},
        {0x06, -1, -1, 4}, {0x55, 0, 1, 5}, {0xF5, -1, -1, 2}, {0xFF, -1, -1, 2}, {0xE4, -1, -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.forced});
        tvtest::ResetDriver();
        DriverState.BoardType = -1;
        TestMachine m;
        m.machine().board().board_controller().override_index_read(c.forced);
        SettingsDir dir(DefaultIni());
        EXPECT_EQ(DetectBoard(), c.result);
        EXPECT_EQ(DriverState.BoardType, c.board_type);
        const Lines got = port_accesses(m.trace());
        EXPECT_EQ(got.size(), c.accesses);
        EXPECT_EQ(DriverState.DetectedMark, c.result == 0 ? 0xED : 0);
    }
}

TEST_F(Detection, ProbeFailures) {
    struct Case {
        const char* what;
        uint8_t status;
        bool codec_busy;
        Lines accesses;
    };
    const Case cases[] = {
        {"status bit 3", 0x08, false, {"in 0332 08"}},
        {"status bit 6", 0x40, false, {"in 0332 40"}},
        {"codec INIT bit", 0x00, true, Probe("10", "15", "80")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::ResetDriver();
        sim::MachineConfig config;
        if (c.codec_busy) config.codec_init_time = sim::Bios::kBootTime + 1'000'000'000;
        TestMachine m(config);
        m.machine().board().board_controller().set_status(c.status);
        SettingsDir dir(DefaultIni());
        EXPECT_EQ(DetectBoard(), -1);
        EXPECT_EQ(port_accesses(m.trace()), c.accesses);
        EXPECT_EQ(DriverState.DetectedMark, 0);
        EXPECT_EQ(DriverState.BoardType, c.codec_busy ? 1 : 0) << "written before the codec's test only";
    }
}

TEST_F(Detection, StatusBitsOutsideTheTestedOnesPass) {
    TestMachine m;
    m.machine().board().board_controller().set_status(0x87);
    SettingsDir dir(DefaultIni());
    EXPECT_EQ(DetectBoard(), 0);
}

TEST_F(Detection, NoBoardAtThePortFails) {
    TestMachine m;
    std::string ini = DefaultIni();
    ini.replace(ini.find("Port=330"), 8, "Port=240");
    SettingsDir dir(ini);
    EXPECT_EQ(DetectBoard(), -1);
    EXPECT_EQ(port_accesses(m.trace()), (Lines{"in 0242 ff"})) << "an open bus reads 0xFF";
}

TEST_F(Detection, MarkSurvivesALaterFailure) {
    TestMachine m;
    {
        SettingsDir dir(DefaultIni());
        ASSERT_EQ(DetectBoard(), 0);
    }
    std::string ini = DefaultIni();
    ini.replace(ini.find("Port=330"), 8, "Port=240");
    SettingsDir dir(ini);
    EXPECT_EQ(DetectBoard(), -1);
    EXPECT_EQ(DriverState.DetectedMark, 0xED);
    EXPECT_EQ(DriverState.BasePort, 0x240) << "fields hold what the failed detection wrote";
}

}  // namespace
