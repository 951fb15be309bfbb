#include "tools/tvdos/dos_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace tvdos {

namespace {

bool separator(char c) { return c == '\\' || c == '/'; }

// Characters DOS refuses in a file name.
bool allowed_in_name(unsigned char c) {
    return c >= 0x20 && !std::strchr("\"*+,:;<=>?[]|", c);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The entry of dir whose name matches name in any case; an exact match wins,
// else the first in byte order, so that a lookup never depends on the
// directory's order.
bool lookup(const std::string& dir, const std::string& name, std::string& found) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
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
        if (name == ".") continue;
        if (!std::all_of(name.begin(), name.end(), [](char c) { return allowed_in_name(static_cast<unsigned char>(c)); })) {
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

Drive::Found Drive::find(std::string_view dos_path, bool for_create) const {
    Found f;
    const DosPath path = ParseDosPath(dos_path);
    if (path.error != DosError::none) {
        f.error = path.error;
        f.outside = path.outside;
        return f;
    }
    std::string host = root_;
    for (size_t i = 0; i < path.names.size(); ++i) {
        const bool last = i + 1 == path.names.size();
        std::string entry;
        if (!lookup(host, path.names[i], entry)) {
            if (last && for_create) {
                f.host = host + "/" + upper(path.names[i]);
                return f;
            }
            f.error = last ? DosError::file_not_found : DosError::path_not_found;
            return f;
        }
        host += "/" + entry;
        struct stat st {};
        // A link could lead off the drive.
        if (lstat(host.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            f.error = DosError::access_denied;
            f.outside = true;
            return f;
        }
        if (!last && !S_ISDIR(st.st_mode)) {
            f.error = DosError::path_not_found;
            return f;
        }
        if (last && !S_ISREG(st.st_mode)) {
            f.error = DosError::access_denied;
            return f;
        }
    }
    f.host = host;
    f.exists = true;
    return f;
}

}  // namespace tvdos
