// One play against the simulated machine and the real driver, for what a
// process cannot easily stage: a stream that fails in the middle, and a board
// that hands out no half at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/tonevale.h"
#include "player/player.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace tvtest {
namespace {

// A read-only stream over bytes whose reads fail once they reach fail_at.
struct FailingSource {
    std::string bytes;
    size_t fail_at;
    size_t position = 0;
};

FILE* OpenFailing(FailingSource& source) {
    cookie_io_functions_t io{};
    io.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
        auto* s = static_cast<FailingSource*>(cookie);
        if (s->position >= s->fail_at) {
            errno = EIO;
            return -1;
        }
        size_t n = std::min(size, std::min(s->fail_at, s->bytes.size()) - s->position);
        std::memcpy(buffer, s->bytes.data() + s->position, n);
        s->position += n;
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void* cookie, off64_t* offset, int whence) -> int {
        auto* s = static_cast<FailingSource*>(cookie);
        if (whence != SEEK_SET) return -1;
        s->position = static_cast<size_t>(*offset);
        return 0;
    };
    return fopencookie(&source, "rb", io);
}

class PlayerStream : public testing::Test {
protected:
    void SetUp() override { ResetDriver(); }

    sim::MachineConfig Config() const {
        sim::MachineConfig config;
        config.output = "wav:" + dir_.path() + "/out.wav";
        return config;
    }
    std::string OutputData() const { return ReadWave(dir_.path() + "/out.wav").data; }

    TempDir dir_;
    SettingsDir settings_{DefaultIni()};
};

TEST_F(PlayerStream, AReadErrorEndsThePlayAsTheEndOfTheFileWould) {
    const std::string data = SampleData(3 * 2756);
    FailingSource source{WaveFile(22050, 8, 1, data), 44 + 2756 + 1000};
    {
        TestMachine machine(Config());
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
        FILE* wave = OpenFailing(source);
        ASSERT_NE(wave, nullptr);

        testing::internal::CaptureStdout();
        PlayEnd end = PlayWaveOnce(PlaySource{wave, "bad.wav", SILENCE_8BIT, 2000});
        std::string said = testing::internal::GetCapturedStdout();
        StopDigitalAudio();
        CloseDriver();
        fclose(wave);

        EXPECT_EQ(end, PlayEnd::finished);
        EXPECT_EQ(said, "\t\aInput File \"bad.wav\" Read Error\n\n");
        std::string error;
        ASSERT_TRUE(machine.machine().shutdown(error)) << error;
    }
    // The bytes that came before the error, completed with silence, then the
    // two silent halves: the board is left playing silence.
    EXPECT_EQ(CheckPlays(OutputData(), SILENCE_8BIT, data.substr(0, 2756 + 1000), 1), "");
}

// A console may take its time: by the moment the read-error line is written
// the half must already be completed with silence, or the DMA could reach
// old samples behind the last bytes read.
TEST_F(PlayerStream, TheHalfIsCompletedBeforeTheReadErrorIsSaid) {
    const std::string data = SampleData(3 * 2756);
    FailingSource source{WaveFile(22050, 8, 1, data), 44 + 2 * 2756 + 1000};
    TestMachine machine(Config());
    ASSERT_EQ(OpenDriver(), 0);
    ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
    FILE* wave = OpenFailing(source);
    ASSERT_NE(wave, nullptr);

    // The console: every write takes a copy of the whole block as it is then.
    static std::string blockWhenSaid;
    blockWhenSaid.clear();
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t size) -> ssize_t {
        if (blockWhenSaid.empty())
            blockWhenSaid.assign(reinterpret_cast<const char*>(DriverState.DmaBlock), kDmaBlockBytes);
        return static_cast<ssize_t>(size);
    };
    FILE* console = fopencookie(nullptr, "w", io);
    ASSERT_NE(console, nullptr);
    FILE* saved = stdout;
    stdout = console;
    PlayEnd end = PlayWaveOnce(PlaySource{wave, "bad.wav", SILENCE_8BIT, 2000});
    stdout = saved;
    fclose(console);
    StopDigitalAudio();
    CloseDriver();
    fclose(wave);

    EXPECT_EQ(end, PlayEnd::finished);
    const std::string lastHalf = data.substr(2 * 2756, 1000) + std::string(2756 - 1000, '\x80');
    EXPECT_NE(blockWhenSaid.find(lastHalf), std::string::npos);
}

TEST_F(PlayerStream, ANextPlayTriesAStreamThatFailedBeforeAfresh) {
    const std::string data = SampleData(2000);
    FailingSource source{WaveFile(22050, 8, 1, data), 44 + 500};
    {
        TestMachine machine(Config());
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
        FILE* wave = OpenFailing(source);
        ASSERT_NE(wave, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(PlayWaveOnce(PlaySource{wave, "w.wav", SILENCE_8BIT, 2000}), PlayEnd::finished);
        source.fail_at = SIZE_MAX;  // the fault has gone
        EXPECT_EQ(PlayWaveOnce(PlaySource{wave, "w.wav", SILENCE_8BIT, 2000}), PlayEnd::finished);
        std::string said = testing::internal::GetCapturedStdout();
        StopDigitalAudio();
        CloseDriver();
        fclose(wave);
        EXPECT_EQ(said, "\t\aInput File \"w.wav\" Read Error\n\n");
        std::string error;
        ASSERT_TRUE(machine.machine().shutdown(error)) << error;
    }
    std::string out = OutputData();
    // First play: 500 bytes, then silence; second play: the whole data.
    const std::string first = data.substr(0, 500) + std::string(2756 - 500, '\x80');
    ASSERT_GT(out.size(), 5512 + first.size() + 5512 + data.size());
    EXPECT_EQ(out.substr(5512, first.size()), first);
    EXPECT_EQ(out.substr(5512 + first.size() + 5512, data.size()), data);
}

TEST_F(PlayerStream, NoHalfWithinTheBoundEndsThePlayWithItsLine) {
    TestMachine machine(Config());
    ASSERT_EQ(OpenDriver(), 0);
    // No transfer was started, so no half can come back.
    std::string bytes = WaveFile(22050, 8, 1, SampleData(100));
    FILE* wave = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(wave, nullptr);
    const sim::Nanos before = machine.machine().now();

    testing::internal::CaptureStdout();
    PlayEnd end = PlayWaveOnce(PlaySource{wave, "w.wav", SILENCE_8BIT, 2000});
    std::string said = testing::internal::GetCapturedStdout();
    fclose(wave);
    CloseDriver();

    EXPECT_EQ(end, PlayEnd::no_interrupt);
    EXPECT_EQ(said, "\t\aNo Wave Interrupt From Tonevale Board\n\n");
    // Simulated time: the bound passed, and not much more.
    const sim::Nanos waited = machine.machine().now() - before;
    EXPECT_GT(waited, 2'000'000'000);
    EXPECT_LT(waited, 2'100'000'000);
}

}  // namespace
}  // namespace tvtest
