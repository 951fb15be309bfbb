// Drive C: on a host directory: DOS paths taken apart, names found in any
// case, and nothing outside the directory reachable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/driver_reset.h"
#include "tools/tvdos/dos_path.h"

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

INSTANTIATE_TEST_SUITE_P(
    Drive, DosPathParse,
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

class DriveFind : public testing::Test {
protected:
    void SetUp() override {
        dir_.write("Sound/Chime.Wav", "data");
        dir_.write("TONEVALE.INI", "ini");
        outside_.write("secret", "secret");
        ASSERT_EQ(symlink((outside_.path() + "/secret").c_str(), (dir_.path() + "/LINK.WAV").c_str()), 0);
        ASSERT_EQ(symlink(outside_.path().c_str(), (dir_.path() + "/OUT").c_str()), 0);
    }
    tvtest::TempDir dir_;
    tvtest::TempDir outside_;
};

TEST_F(DriveFind, FindsNamesInAnyCase) {
    tvdos::Drive drive(dir_.path());
    const auto f = drive.find("C:\\SOUND\\CHIME.WAV", false);
    EXPECT_EQ(f.error, DosError::none);
    EXPECT_EQ(f.host, dir_.path() + "/Sound/Chime.Wav");
    EXPECT_EQ(drive.find("tonevale.ini", false).host, dir_.path() + "/TONEVALE.INI");
    EXPECT_EQ(drive.find("NONE.WAV", false).error, DosError::file_not_found);
    EXPECT_EQ(drive.find("NONE\\A.WAV", false).error, DosError::path_not_found);
    // A directory is no file to open.
    EXPECT_EQ(drive.find("SOUND", false).error, DosError::access_denied);
}

TEST_F(DriveFind, NewNamesAreCreatedUpperCase) {
    tvdos::Drive drive(dir_.path());
    const auto f = drive.find("sound\\new.txt", true);
    EXPECT_EQ(f.error, DosError::none);
    EXPECT_FALSE(f.exists);
    EXPECT_EQ(f.host, dir_.path() + "/Sound/NEW.TXT");
}

TEST_F(DriveFind, LinksAndParentsNeverLeadOffTheDrive) {
    tvdos::Drive drive(dir_.path());
    for (const char* path : {"LINK.WAV", "OUT\\SECRET", "..\\secret", "D:\\SECRET"}) {
        const auto f = drive.find(path, false);
        EXPECT_NE(f.error, DosError::none) << path;
        EXPECT_TRUE(f.outside) << path;
        EXPECT_TRUE(f.host.empty()) << path;
    }
}

}  // namespace
