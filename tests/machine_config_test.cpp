// Machine files: the keys, and one clear line for every fault.
#include "sim/machine_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class MachineFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tvmachine.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        path_ = std::string(dir) + "/machine.ini";
        dir_ = dir;
    }
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    bool load(const std::string& text, sim::MachineConfig& config, std::string& error) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return sim::load_machine_file(path_, config, error);
    }
    std::string path_, dir_;
};

TEST_F(MachineFile, ReadsEveryKeyWithoutRegardToCase) {
    sim::MachineConfig c;
    std::string error;
    ASSERT_TRUE(
        load("# a test board\n"
             "boardport=220\nCODECPORT = 0xE84\nBoardClass=2   # comment\nBoardFamily=ALT\n"
             "WaveIrq=15\nDma=3\nDmaBufferPhys=2EA79\nSpuriousIrq=7\nClock=virtual\n"
             "Output=wav:/tmp/out.wav\nInput=wav:/tmp/in.wav\nTrace=/tmp/t.txt\nReport=/tmp/r.txt\n"
             "CodecInitTime=5000\ncheck=STRICT\ncpuspeed=2000NS\nDiskRate=0\nDiskAccessTime=7\n\n",
             c, error))
        << error;
    EXPECT_EQ(c.board_port, 0x220);
    EXPECT_EQ(c.codec_port, 0xE84);
    EXPECT_EQ(c.board_class, 2);
    EXPECT_EQ(c.family, sim::BoardFamily::alt);
    EXPECT_EQ(c.wave_irq, 15);
    EXPECT_EQ(c.dma, 3);
    EXPECT_EQ(c.dma_buffer_phys, 0x2EA79u);
    EXPECT_EQ(c.spurious_irq, 7);
    EXPECT_EQ(c.output, "wav:/tmp/out.wav");
    EXPECT_EQ(c.input, "wav:/tmp/in.wav");
    EXPECT_EQ(c.trace, "/tmp/t.txt");
    EXPECT_EQ(c.report, "/tmp/r.txt");
    EXPECT_EQ(c.codec_init_time, 5000);
    EXPECT_EQ(c.check, sim::CheckMode::strict);
    EXPECT_EQ(c.instruction_time, 2000);
    EXPECT_EQ(c.disk_rate, 0u);
    EXPECT_EQ(c.disk_access_time, 7);
    EXPECT_EQ(sim::MachineConfig{}.check, sim::CheckMode::report);
}

// The named PCs, and the defaults that every trace made so far was made
// with: 180 ns an instruction; an AT's disk of 17 sectors of 512 bytes a
// track at 3600 rpm (522240 bytes a second) and half a turn (8.33 ms) to
// reach a sector.
TEST_F(MachineFile, CpuSpeedNamesAPcOrGivesNanoseconds) {
    const sim::MachineConfig defaults;
    EXPECT_EQ(defaults.instruction_time, 180);
    EXPECT_EQ(defaults.disk_rate, 522240u);
    EXPECT_EQ(defaults.disk_access_time, 8333333);
    const std::pair<const char*, sim::Nanos> cases[] = {
        {"386SX-16", 313},
        {"386dx-25", 180},
        {"386DX-33", 135},
        {"486DX2-66", 19},
        {"PENTIUM-100", 6},
        {"1ns", 1},
        {"1000000000ns", 1'000'000'000},
    };
    for (const auto& [text, ns] : cases) {
        sim::MachineConfig c;
        std::string error;
        EXPECT_TRUE(load(std::string("CpuSpeed = ") + text + "\n", c, error)) << error;
        EXPECT_EQ(c.instruction_time, ns) << text;
    }
}

TEST_F(MachineFile, FaultsNameTheFileTheLineAndTheFault) {
    using namespace std::string_literals;
    const std::string kCpuSpeedFault =
        "expected 386SX-16, 386DX-25, 386DX-33, 486DX2-66, Pentium-100 or nanoseconds an instruction, 1ns to "
        "1000000000ns";
    struct Case {
        std::string text;
        std::string expected;  // after "<path>:"
    };
    const Case cases[] = {
        {"BoardPort=330\nSpeed=fast\n", "2: unknown key \"Speed\""},
        {"BoardClass=3\n", "1: bad value \"3\" for BoardClass: expected 0, 1 or 2"},
        {"\n\nBoardPort=33G\n", "3: bad value \"33G\" for BoardPort: expected a hexadecimal port 0 to FFFF"},
        {"BoardPort=10000\n", "1: bad value \"10000\" for BoardPort: expected a hexadecimal port 0 to FFFF"},
        {"Dma=4\n", "1: bad value \"4\" for Dma: expected a DMA channel 0 to 3"},
        {"WaveIrq=-1\n", "1: bad value \"-1\" for WaveIrq: expected an IRQ line 0 to 15"},
        {"SpuriousIrq=5\n", "1: bad value \"5\" for SpuriousIrq: expected 0, 7 or 15"},
        {"Output=speaker\n", "1: bad value \"speaker\" for Output: expected null, sdl or wav:PATH"},
        {"Output=wav:\n", "1: bad value \"wav:\" for Output: expected null, sdl or wav:PATH"},
        {"Clock=fast\n", "1: bad value \"fast\" for Clock: expected realtime or virtual"},
        {"Check=on\n", "1: bad value \"on\" for Check: expected off, report or strict"},
        {"DmaBufferPhys=1000000\n",
         "1: bad value \"1000000\" for DmaBufferPhys: expected a hexadecimal physical address 0 to FFFFFF"},
        {"BoardPort\n", "1: expected Key=Value, found \"BoardPort\""},
        {"CpuSpeed=2000\n", "1: bad value \"2000\" for CpuSpeed: " + kCpuSpeedFault},
        {"CpuSpeed=0ns\n", "1: bad value \"0ns\" for CpuSpeed: " + kCpuSpeedFault},
        {"CpuSpeed=1000000001ns\n", "1: bad value \"1000000001ns\" for CpuSpeed: " + kCpuSpeedFault},
        {"CpuSpeed=ns\n", "1: bad value \"ns\" for CpuSpeed: " + kCpuSpeedFault},
        {"CpuSpeed=-5ns\n", "1: bad value \"-5ns\" for CpuSpeed: " + kCpuSpeedFault},
        {"CpuSpeed=486DX2\n", "1: bad value \"486DX2\" for CpuSpeed: " + kCpuSpeedFault},
        {"DiskRate=1000000001\n", "1: bad value \"1000000001\" for DiskRate: expected bytes a second, 0 to 1000000000"},
        {"DiskRate=500K\n", "1: bad value \"500K\" for DiskRate: expected bytes a second, 0 to 1000000000"},
        {"DiskAccessTime=1e6\n", "1: bad value \"1e6\" for DiskAccessTime: expected nanoseconds, 0 to 1000000000"},
        // What the file holds is shown escaped, so that the line is whole.
        {"Clock=vir\0tual\n"s, "1: bad value \"vir\\x00tual\" for Clock: expected realtime or virtual"},
        {"Clock=\"a\\b\"\n", "1: bad value \"\\\"a\\\\b\\\"\" for Clock: expected realtime or virtual"},
        {"Turbo\x01=1\n", "1: unknown key \"Turbo\\x01\""},
        {"\x7f\xff\x1b[2J\n", "1: expected Key=Value, found \"\\x7f\\xff\\x1b[2J\""},
        {"Output=wav:a\0b.wav\n"s, "1: bad value \"wav:a\\x00b.wav\" for Output: a path holds no NUL byte"},
        {"Trace=t\0\n"s, "1: bad value \"t\\x00\" for Trace: a path holds no NUL byte"},
        // The host's audio device under the virtual clock: the line at which
        // the two came to contradict each other (the test's base is virtual).
        {"Output=sdl\n", "1: Output=sdl needs Clock=realtime"},
        {"Clock=realtime\nOutput=sdl\n# later\nClock=virtual\n", "4: Output=sdl needs Clock=realtime"},
        {"Clock=virtual\nOutput=null\nOutput=sdl\n", "3: Output=sdl needs Clock=realtime"},
    };
    for (const Case& c : cases) {
        sim::MachineConfig config;
        std::string error;
        EXPECT_FALSE(load(c.text, config, error)) << c.text;
        EXPECT_EQ(error, path_ + ":" + c.expected);
    }
}

TEST_F(MachineFile, OutputAndClockAreJudgedWhenTheFileIsRead) {
    sim::MachineConfig config;
    std::string error;
    EXPECT_TRUE(load("Output=sdl\nClock=virtual\nClock=realtime\n", config, error)) << error;
    EXPECT_TRUE(load("Clock=virtual\nOutput=sdl\nOutput=null\n", config, error)) << error;
}

TEST_F(MachineFile, LinesAndTheFileAreBounded) {
    // 100-byte comment lines: byte 65537 is on line 656.
    const std::string comment = "#" + std::string(98, '-') + "\n";
    std::string long_file;
    for (int i = 0; i < 700; ++i) long_file += comment;
    std::string just_fits;
    for (int i = 0; i < 655; ++i) just_fits += comment;
    just_fits += "Clock=virtual" + std::string(65536 - just_fits.size() - 14, ' ') + "\n";
    ASSERT_EQ(just_fits.size(), 65536u);
    const std::string line_8192 = "Trace=" + std::string(8186, 't');
    struct Case {
        std::string text;
        std::string expected;  // empty: accepted
    } cases[] = {
        {long_file, "656: the machine file is longer than 65536 bytes"},
        {"Clock=virtual\n" + line_8192 + "\n", ""},
        {"Clock=virtual\n" + line_8192 + "t\n", "2: line longer than 8192 bytes"},
        {std::string(100000, 'x'), "1: line longer than 8192 bytes"},
        {just_fits, ""},
        {just_fits + "x", "657: the machine file is longer than 65536 bytes"},
    };
    for (const Case& c : cases) {
        sim::MachineConfig config;
        std::string error;
        EXPECT_EQ(load(c.text, config, error), c.expected.empty()) << c.expected;
        EXPECT_EQ(error, c.expected.empty() ? "" : path_ + ":" + c.expected);
    }
}

TEST_F(MachineFile, AnEndlessFileIsAFaultAtItsFirstLine) {
    sim::MachineConfig config;
    std::string error;
    EXPECT_FALSE(sim::load_machine_file("/dev/zero", config, error));
    EXPECT_EQ(error, "/dev/zero:1: line longer than 8192 bytes");
}

TEST_F(MachineFile, UnreadableFileIsOneLine) {
    sim::MachineConfig config;
    std::string error;
    EXPECT_FALSE(sim::load_machine_file(dir_ + "/missing.ini", config, error));
    EXPECT_EQ(error, dir_ + "/missing.ini: cannot read machine file: No such file or directory");
}

}  // namespace
