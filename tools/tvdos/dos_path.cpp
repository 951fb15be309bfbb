#include "tools/tvdos/dos_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tvdos {

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

// Characters DOS refuses in a file name.
bool allowed_in_name(unsigned char c) { return c >= 0x20 && !std::strchr("\"*+,:;<=>?[]|", c); }

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The entry of the directory dir whose name matches name in any case; an
// exact match wins, else the first in byte order, so that a lookup never
// depends on the directory's order.
bool lookup(int dir, const std::string& name, std::string& found) {
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(listing), closedir);
    if (!d) {
        close(listing);
        return false;
    }
    bool any = false;
    while (const dirent* e = readdir(d.get())) {
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == ".." || !same_name(entry, name)) continue;
        if (entry == name) {
            found = name;
            return true;
        }
        if (!any || entry < found) found = std::string(entry);
        any = true;
    }
    return any;
}

// DOS 5's devices; a name is one whatever its extension.
struct DeviceName {
    const char* name;
    DosDevice device;
};
constexpr DeviceName kDevices[] = {
    {"CON", DosDevice::console},  {"NUL", DosDevice::null},   {"AUX", DosDevice::other},  {"PRN", DosDevice::other},
    {"CLOCK$", DosDevice::other}, {"COM1", DosDevice::other}, {"COM2", DosDevice::other}, {"COM3", DosDevice::other},
    {"COM4", DosDevice::other},   {"LPT1", DosDevice::other}, {"LPT2", DosDevice::other}, {"LPT3", DosDevice::other},
};

int access_flags(Drive::Access access) {
    switch (access) {
        case Drive::Access::read: return O_RDONLY;
        case Drive::Access::write: return O_WRONLY;
        default: return O_RDWR;
    }
}

}  // namespace

DosPath ParseDosPath(std::string_view path) {
    DosPath out;
    if (path.empty()) {
        out.error = DosError::path_not_found;
        return out;
    }
    if (path.size() >= 2 && path[1] == ':') {
        if (std::toupper(static_cast<unsigned char>(path[0])) != 'C') {
            out.error = DosError::invalid_drive;
            out.outside = true;
            return out;
        }
        path.remove_prefix(2);
    }
    if (!path.empty() && separator(path.front())) path.remove_prefix(1);
    while (!path.empty()) {
        size_t end = 0;
        while (end < path.size() && !separator(path[end])) ++end;
        const std::string_view name = path.substr(0, end);
        path.remove_prefix(end);
        const bool last = path.empty();
        if (!last) path.remove_prefix(1);
        if (name.empty() || name == "..") {
            out.error = name.empty() ? DosError::path_not_found : DosError::access_denied;
            out.outside = !name.empty();
            return out;
        }
        if (name == ".") {
            out.names_directory = last && !out.names.empty();
            continue;
        }
        if (!std::all_of(name.begin(), name.end(),
                         [](char c) { return allowed_in_name(static_cast<unsigned char>(c)); })) {
            out.error = last ? DosError::file_not_found : DosError::path_not_found;
            return out;
        }
        out.names.emplace_back(name);
        if (last) break;
        // A trailing separator names no file.
        if (path.empty()) {
            out.error = DosError::file_not_found;
            return out;
        }
    }
    if (out.names.empty()) out.error = DosError::file_not_found;  // the root is no file
    return out;
}

DosDevice DeviceNamed(std::string_view name) {
    const std::string_view base = name.substr(0, name.find('.'));
    for (const DeviceName& d : kDevices)
        if (same_name(base, d.name)) return d.device;
    return DosDevice::none;
}

Drive::Drive(const std::string& root) : path_(root), root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Drive::~Drive() {
    if (root_ >= 0) close(root_);
}

Drive::Drive(Drive&& other) noexcept : path_(std::move(other.path_)), root_(other.root_) { other.root_ = -1; }

// A descriptor of the directory that holds the path's name number
// `directories` (every name before it a directory, none a link), or -1
// with the error in out.
int Drive::walk(const DosPath& path, size_t directories, Opened& out) const {
    int dir = fcntl(root_, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; i < directories && dir >= 0; ++i) {
        std::string entry;
        int next = -1;
        if (lookup(dir, path.names[i], entry)) {
            next = openat(dir, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A link could lead off the drive.
            struct stat st {};
            if (next < 0 && fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                out.outside = true;
        }
        close(dir);
        dir = next;
    }
    if (dir < 0) out.error = out.outside ? DosError::access_denied : DosError::path_not_found;
    return dir;
}

Drive::Opened Drive::open(std::string_view dos_path, Access access, bool new_name) const {
    Opened out;
    const DosPath path = ParseDosPath(dos_path);
    if (path.error != DosError::none || root_ < 0) {
        out.error = path.error != DosError::none ? path.error : DosError::path_not_found;
        out.outside = path.outside;
        return out;
    }
    // A path that names a directory: each name is one, and no file is there.
    const size_t directories = path.names_directory ? path.names.size() : path.names.size() - 1;
    const int dir = walk(path, directories, out);
    if (dir < 0) return out;
    if (path.names_directory) {
        close(dir);
        out.error = DosError::access_denied;
        return out;
    }
    const std::string& name = path.names.back();
    if ((out.device = DeviceNamed(name)) != DosDevice::none) {
        close(dir);
        return out;
    }
    std::string entry;
    const bool exists = lookup(dir, name, entry);
    if (!exists && access != Access::create) {
        close(dir);
        out.error = DosError::file_not_found;
        return out;
    }
    if (!exists && !new_name) {
        close(dir);
        out.error = DosError::access_denied;
        return out;
    }
    if (!exists) {
        out.fd = openat(dir, upper(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        out.created = out.fd >= 0;
        if (out.fd < 0 && errno == EEXIST) entry = upper(name);  // made meanwhile: opened as it is
    }
    if (out.fd < 0 && !entry.empty()) {
        // Neither a link nor a device, a pipe or anything that an open could set going.
        struct stat st {};
        if (fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out.fd = openat(dir, entry.c_str(), access_flags(access) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        else out.outside = S_ISLNK(st.st_mode);
    }
    close(dir);
    struct stat st {};
    if (out.fd >= 0 && (fstat(out.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        out.linked = S_ISREG(st.st_mode) && st.st_nlink > 1;
        close(out.fd);
        out.fd = -1;
    }
    if (out.fd < 0) {
        out.error = DosError::access_denied;
        return out;
    }
    (void)fcntl(out.fd, F_SETFL, fcntl(out.fd, F_GETFL) & ~O_NONBLOCK);
    out.emptied = out.created ? 0 : static_cast<uint64_t>(st.st_size);
    if (access == Access::create && !out.created && ftruncate(out.fd, 0) != 0) {
        close(out.fd);
        out.fd = -1;
        out.error = DosError::access_denied;
    }
    return out;
}

}  // namespace tvdos
