// Drive C: of tvdos: a host directory, reached through DOS paths. A path is
// taken apart by DOS's rules (optional "C:", "\" or "/" between names,
// every path from the drive's root, since its current directory is the
// root) and each name is looked up in the host directory without regard to
// case. Nothing outside the directory is reachable: ".." is refused, as are
// other drives and host links, and a host path given as a DOS one ("/etc")
// is just a path on the drive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvdos {

// DOS's error codes, as INT 21h returns them with the carry set.
enum class DosError : uint16_t {
    none = 0,
    invalid_function = 1,
    file_not_found = 2,
    path_not_found = 3,
    too_many_open_files = 4,
    access_denied = 5,
    invalid_handle = 6,
    invalid_access = 12,
    invalid_drive = 15,
    fail_on_int24 = 0x53,  // the program's critical-error handler answered Fail
};

// The longest path DOS takes, with its terminating NUL.
constexpr size_t kMaxDosPath = 128;

// The names of a DOS path from the drive's root, "." left out; an error for
// a path that is empty, names another drive, holds "..", an empty name or a
// character DOS does not allow in names.
struct DosPath {
    DosError error = DosError::none;
    bool outside = false;  // the path leads off the drive (another drive, "..")
    std::vector<std::string> names;
};
DosPath ParseDosPath(std::string_view path);

class Drive {
public:
    explicit Drive(std::string root) : root_(std::move(root)) {}
    const std::string& root() const { return root_; }

    struct Found {
        DosError error = DosError::none;
        std::string host;    // the host path
        bool exists = false; // false: the last name is new (only for creating)
        bool outside = false;// refused: the path leads off the drive
    };
    // The host file that a DOS path names. With for_create a missing last
    // name is no error: host is where it would be created, upper-cased as
    // DOS writes names.
    Found find(std::string_view dos_path, bool for_create) const;

private:
    std::string root_;
};

}  // namespace tvdos
