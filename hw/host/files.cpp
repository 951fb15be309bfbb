// Files as DOS opens them: only a file is a file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "hw/hw.h"

FILE* OpenInputFile(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    struct stat info {};
    if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        errno = EISDIR;
        return nullptr;
    }
    return file;
}
