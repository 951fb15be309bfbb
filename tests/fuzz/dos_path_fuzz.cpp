// Fuzz harness for tvdos's drive C: (tools/tvdos/dos_path.*): any bytes a
// program gives as a DOS path. The parser's names never hold a separator,
// a drive, "." or "..", and a file the drive opens (or makes) always lies
// inside the drive's directory, never through a link, and has no other
// name.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_support.h"
#include "tools/tvdos/dos_path.h"

namespace {

// A drive with a file, a directory and two links out of it, made once and
// removed when the run ends.
class Fixture {
public:
    Fixture() {
        char pattern[] = "/tmp/tvdos-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern) != nullptr, "a directory for the drive");
        dir_ = pattern;
        FUZZ_CHECK(mkdir((dir_ + "/drive").c_str(), 0755) == 0, dir_);
        FUZZ_CHECK(mkdir((dir_ + "/drive/SUB").c_str(), 0755) == 0, dir_);
        for (const char* file : {"/drive/A.TXT", "/drive/SUB/b.txt", "/outside.txt"}) {
            std::FILE* f = std::fopen((dir_ + file).c_str(), "w");
            FUZZ_CHECK(f != nullptr, dir_ + file);
            std::fclose(f);
        }
        FUZZ_CHECK(symlink((dir_ + "/outside.txt").c_str(), (dir_ + "/drive/LINK").c_str()) == 0, dir_);
        FUZZ_CHECK(symlink(dir_.c_str(), (dir_ + "/drive/UP").c_str()) == 0, dir_);
        FUZZ_CHECK(link((dir_ + "/outside.txt").c_str(), (dir_ + "/drive/HARD").c_str()) == 0, dir_);
    }
    ~Fixture() {
        for (const char* path :
             {"/drive/HARD", "/drive/UP", "/drive/LINK", "/drive/SUB/b.txt", "/drive/A.TXT", "/outside.txt"})
            unlink((dir_ + path).c_str());
        for (const char* path : {"/drive/SUB", "/drive", ""}) rmdir((dir_ + path).c_str());
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;
    std::string drive() const { return dir_ + "/drive"; }

private:
    std::string dir_;
};

// Inputs whose first byte is odd are read as tokens of the fixture's names,
// so that paths which reach the files and the links come often.
std::string Tokens(const uint8_t* data, size_t size) {
    static const char* const kTokens[] = {"\\",  "/",     ".",     "..",   "C:",     "d:",          "SUB",
                                          "sub", "A.TXT", "b.txt", "LINK", "UP",     "outside.txt", "*",
                                          "",    "\\..",  "HARD",  "NUL",  "con.txt"};
    std::string path;
    for (size_t i = 1; i < size; ++i) path += kTokens[data[i] % (sizeof kTokens / sizeof kTokens[0])];
    return path;
}

bool Inside(const std::string& path, const std::string& root) {
    return path.compare(0, root.size() + 1, root + "/") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Fixture fixture;
    const std::string text =
        size > 0 && (data[0] & 1) ? Tokens(data, size) : std::string(reinterpret_cast<const char*>(data), size);
    const std::string_view path = text;
    const tvdos::DosPath parsed = tvdos::ParseDosPath(path);
    if (parsed.error == tvdos::DosError::none) {
        FUZZ_CHECK(!parsed.names.empty(), text);
        for (const std::string& name : parsed.names) {
            FUZZ_CHECK(!name.empty() && name != "." && name != "..", text);
            FUZZ_CHECK(name.find_first_of("\\/:") == std::string::npos, text + " gives " + name);
            for (char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, text);
        }
    }
    const std::string root = fixture.drive();
    const tvdos::Drive drive(root);
    for (const tvdos::Drive::Access access : {tvdos::Drive::Access::read, tvdos::Drive::Access::create}) {
        const tvdos::Drive::Opened f = drive.open(path, access);
        if (f.fd < 0) continue;
        char where[64];
        std::snprintf(where, sizeof where, "/proc/self/fd/%d", f.fd);
        char resolved[PATH_MAX];
        const ssize_t length = readlink(where, resolved, sizeof resolved - 1);
        FUZZ_CHECK(length > 0, text);
        resolved[length] = '\0';
        FUZZ_CHECK(Inside(resolved, root), text + " opens " + resolved);
        struct stat st {};
        FUZZ_CHECK(fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1,
                   text + " is no plain file of one name: " + resolved);
        // What the drive made goes again, so that the next input finds the fixture as it was.
        if (f.created) unlink(resolved);
        close(f.fd);
    }
    return 0;
}
