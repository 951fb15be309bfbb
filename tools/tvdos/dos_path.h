// Drive C: of tvdos: a host directory, reached through DOS paths. A path is
// taken apart by DOS's rules (optional "C:", "\" or "/" between names,
// every path from the drive's root, since its current directory is the
// root) and each name is looked up in the host directory without regard to
// case. Nothing outside the directory is reachable: ".." is refused, as are
// other drives and host links, and a host path given as a DOS one ("/etc")
// is just a path on the drive. The names are resolved one at a time from a
// descriptor of the drive's root, none through a link, so that a host
// process that swaps a directory for a link meanwhile gains nothing; a file
// that has other names on the host (a hard link) is refused too, since one
// of them may lie outside. DOS's device names are the devices, in any
// directory and with any extension.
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
    // The path ends in "\.": its last name must be a directory, so the path
    // names that directory, never a file.
    bool names_directory = false;
    std::vector<std::string> names;
};
DosPath ParseDosPath(std::string_view path);

// DOS's character devices, found by a file name's base in any directory.
enum class DosDevice : uint8_t { none, console, null, other };
// The device a file name ("NUL", "con.txt") stands for; none for a file.
DosDevice DeviceNamed(std::string_view name);

class Drive {
public:
    // The drive on a host directory; !ok() when it is no directory.
    explicit Drive(const std::string& root);
    ~Drive();
    Drive(Drive&& other) noexcept;
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;
    Drive& operator=(Drive&&) = delete;

    bool ok() const { return root_ >= 0; }
    const std::string& root() const { return path_; }

    enum class Access : uint8_t { read, write, read_write, create };
    struct Opened {
        DosError error = DosError::none;
        int fd = -1;                         // the open file, the caller's to close
        bool created = false;                // a new name on the drive
        DosDevice device = DosDevice::none;  // a device name: no file was opened
        uint64_t emptied = 0;                // Access::create: the bytes the file held
        bool outside = false;                // refused: the path leads off the drive
        bool linked = false;                 // refused: a file with more than one name
    };
    // Opens the file a DOS path names: a regular file with one name, never
    // through a link. With Access::create a missing last name is made (when
    // new_name is true, else access is denied, as for a full directory), in
    // upper case as DOS writes names, and an existing file is emptied.
    Opened open(std::string_view dos_path, Access access, bool new_name = true) const;

private:
    int walk(const DosPath& path, size_t directories, Opened& out) const;
    std::string path_;
    int root_ = -1;
};

}  // namespace tvdos
