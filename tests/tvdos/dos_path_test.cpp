// Drive C: on a host directory: DOS paths taken apart, names found in any
// case, and nothing outside the directory reachable.
#include "tools/tvdos/dos_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"

namespace {

using tvdos::DosError;

struct ParseCase {
    const char* path;
    DosError error;
    std::vector<std::string> names;
    bool outside;
};
// Its name in the test's name and in failures.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class DosPathParse : public testing::TestWithParam<ParseCase> {};

TEST_P(DosPathParse, GivesTheNamesOrDosError) {
    const ParseCase& c = GetParam();
    const tvdos::DosPath p = tvdos::ParseDosPath(c.path);
    EXPECT_EQ(static_cast<int>(p.error), static_cast<int>(c.error)) << c.path;
    if (c.error == DosError::none) {
        EXPECT_EQ(p.names, c.names) << c.path;
    }
    EXPECT_EQ(p.outside, c.outside) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Drive, DosPathParse,
                         testing::Values(ParseCase{"TST8S22.WAV", DosError::none, {"TST8S22.WAV"}, false},
                                         ParseCase{"C:\\SOUND\\A.WAV", DosError::none, {"SOUND", "A.WAV"}, false},
                                         ParseCase{"c:sound/a.wav", DosError::none, {"sound", "a.wav"}, false},
                                         ParseCase{"\\.\\SOUND\\.\\A.WAV", DosError::none, {"SOUND", "A.WAV"}, false},
                                         // A host's absolute path is a path on the drive.
                                         ParseCase{"/etc/passwd", DosError::none, {"etc", "passwd"}, false},
                                         ParseCase{"..\\SECRET", DosError::access_denied, {}, true},
                                         ParseCase{"C:\\SOUND\\..\\..\\X", DosError::access_denied, {}, true},
                                         ParseCase{"D:\\X", DosError::invalid_drive, {}, true},
                                         ParseCase{"", DosError::path_not_found, {}, false},
                                         ParseCase{"C:\\", DosError::file_not_found, {}, false},
                                         ParseCase{"SOUND\\", DosError::file_not_found, {}, false},
                                         ParseCase{"A\\\\B", DosError::path_not_found, {}, false},
                                         ParseCase{"A?.WAV", DosError::file_not_found, {}, false},
                                         ParseCase{"A*\\B", DosError::path_not_found, {}, false}));

class DriveOpen : public testing::Test {
protected:
    void SetUp() override {
        dir_.write("Sound/Chime.Wav", "data");
        dir_.write("TONEVALE.INI", "ini");
        outside_.write("secret", "secret");
        ASSERT_EQ(symlink((outside_.path() + "/secret").c_str(), (dir_.path() + "/LINK.WAV").c_str()), 0);
        ASSERT_EQ(symlink(outside_.path().c_str(), (dir_.path() + "/OUT").c_str()), 0);
        ASSERT_EQ(link((outside_.path() + "/secret").c_str(), (dir_.path() + "/HARD.TXT").c_str()), 0);
    }
    // What the opened file holds, and the descriptor closed.
    static std::string Contents(const tvdos::Drive::Opened& o) {
        char buffer[64];
        const ssize_t got = o.fd >= 0 ? pread(o.fd, buffer, sizeof buffer, 0) : -1;
        if (o.fd >= 0) close(o.fd);
        return got < 0 ? std::string("(not open)") : std::string(buffer, static_cast<size_t>(got));
    }
    tvtest::TempDir dir_;
    tvtest::TempDir outside_;
};

TEST_F(DriveOpen, FindsNamesInAnyCase) {
    const tvdos::Drive drive(dir_.path());
    EXPECT_EQ(Contents(drive.open("C:\\SOUND\\CHIME.WAV", tvdos::Drive::Access::read)), "data");
    EXPECT_EQ(Contents(drive.open("tonevale.ini", tvdos::Drive::Access::read)), "ini");
    EXPECT_EQ(drive.open("NONE.WAV", tvdos::Drive::Access::read).error, DosError::file_not_found);
    EXPECT_EQ(drive.open("NONE\\A.WAV", tvdos::Drive::Access::read).error, DosError::path_not_found);
    // A directory is no file to open.
    EXPECT_EQ(drive.open("SOUND", tvdos::Drive::Access::read).error, DosError::access_denied);
}

TEST_F(DriveOpen, NewNamesAreCreatedUpperCaseAndOldFilesEmptied) {
    const tvdos::Drive drive(dir_.path());
    const auto made = drive.open("sound\\new.txt", tvdos::Drive::Access::create);
    EXPECT_EQ(made.error, DosError::none);
    EXPECT_TRUE(made.created);
    EXPECT_EQ(Contents(made), "");
    EXPECT_EQ(tvtest::ReadWholeFile(dir_.path() + "/Sound/NEW.TXT"), "");
    const auto emptied = drive.open("TONEVALE.INI", tvdos::Drive::Access::create);
    EXPECT_FALSE(emptied.created);
    EXPECT_EQ(emptied.emptied, 3u);
    EXPECT_EQ(Contents(emptied), "");
}

// A symbolic link, a hard link (a name of the outside file) and the
// parent: none reaches the outside file, which keeps its bytes.
TEST_F(DriveOpen, LinksAndParentsNeverLeadOffTheDrive) {
    const tvdos::Drive drive(dir_.path());
    for (const char* path : {"LINK.WAV", "OUT\\SECRET", "..\\secret", "D:\\SECRET", "HARD.TXT"}) {
        for (auto access : {tvdos::Drive::Access::read, tvdos::Drive::Access::create}) {
            const auto f = drive.open(path, access);
            EXPECT_EQ(f.error, path[0] == 'D' ? DosError::invalid_drive : DosError::access_denied) << path;
            EXPECT_EQ(f.fd, -1) << path;
            EXPECT_EQ(f.outside || f.linked, true) << path;
        }
    }
    EXPECT_TRUE(drive.open("HARD.TXT", tvdos::Drive::Access::read).linked);
    EXPECT_EQ(tvtest::ReadWholeFile(outside_.path() + "/secret"), "secret");
}

struct DeviceCase {
    const char* path;
    tvdos::DosDevice device;
    DosError error;
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.path; }

class DriveDevices : public testing::TestWithParam<DeviceCase> {};

// DOS's device names in any directory, with any extension and in any case,
// where each directory before them exists; "\\." after a file's name asks
// for a directory.
TEST_P(DriveDevices, AreDevicesNotFiles) {
    const DeviceCase& c = GetParam();
    tvtest::TempDir dir;
    dir.write("SUB/A.TXT", "a");
    const tvdos::Drive drive(dir.path());
    const auto f = drive.open(c.path, tvdos::Drive::Access::create);
    EXPECT_EQ(f.device, c.device) << c.path;
    EXPECT_EQ(f.error, c.error) << c.path;
    EXPECT_EQ(f.fd, -1) << c.path;
    // Nothing made on the host.
    EXPECT_EQ(tvtest::ReadWholeFile(dir.path() + "/SUB/A.TXT"), "a");
    for (const char* name : {"CON", "NUL", "AUX", "PRN", "CLOCK$", "COM1", "NUL.TXT", "SUB/NUL", "SUB/CON.DAT"})
        EXPECT_NE(access((dir.path() + "/" + name).c_str(), F_OK), 0) << name;
}

INSTANTIATE_TEST_SUITE_P(Drive, DriveDevices,
                         testing::Values(DeviceCase{"CON", tvdos::DosDevice::console, DosError::none},
                                         DeviceCase{"nul", tvdos::DosDevice::null, DosError::none},
                                         DeviceCase{"NUL.TXT", tvdos::DosDevice::null, DosError::none},
                                         DeviceCase{"SUB\\NUL", tvdos::DosDevice::null, DosError::none},
                                         DeviceCase{"C:\\SUB\\con.dat", tvdos::DosDevice::console, DosError::none},
                                         DeviceCase{"AUX", tvdos::DosDevice::other, DosError::none},
                                         DeviceCase{"PRN", tvdos::DosDevice::other, DosError::none},
                                         DeviceCase{"CLOCK$", tvdos::DosDevice::other, DosError::none},
                                         DeviceCase{"COM1", tvdos::DosDevice::other, DosError::none},
                                         DeviceCase{"LPT1.PRN", tvdos::DosDevice::other, DosError::none},
                                         DeviceCase{"NONE\\NUL", tvdos::DosDevice::none, DosError::path_not_found},
                                         DeviceCase{"SUB\\A.TXT\\.", tvdos::DosDevice::none, DosError::path_not_found},
                                         DeviceCase{"SUB\\.", tvdos::DosDevice::none, DosError::access_denied}));

}  // namespace
