// Files as DOS opens them: only a file is a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "hw/hw.h"

namespace {

// The player streams a whole .WAV file through reads of one half-block
// each, which the default buffer would turn into a system call every 4 KB:
// a file is read through a buffer of its own size, up to 128 KB.
constexpr size_t kMinBuffer = size_t{1} << 12;
constexpr size_t kMaxBuffer = size_t{128} << 10;

// The stream's descriptor and the buffer that stdio reads it into; both live
// until the stream is closed.
struct RawFile {
    int fd;
    std::unique_ptr<char[]> buffer;
};

ssize_t raw_read(void* cookie, char* bytes, size_t size) {
    return ::read(static_cast<RawFile*>(cookie)->fd, bytes, size);
}

int raw_seek(void* cookie, off64_t* offset, int whence) {
    const off64_t at = ::lseek64(static_cast<RawFile*>(cookie)->fd, *offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

int raw_close(void* cookie) {
    auto* file = static_cast<RawFile*>(cookie);
    const int result = ::close(file->fd);
    delete file;
    return result;
}

}  // namespace

FILE* OpenInputFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    const bool have_info = fstat(fd, &info) == 0;
    if (have_info && S_ISDIR(info.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return nullptr;
    }
    const size_t size = have_info && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
    const size_t buffer = std::clamp(size, kMinBuffer, kMaxBuffer);
    auto* raw = new RawFile{fd, std::make_unique<char[]>(buffer)};
    FILE* file = fopencookie(raw, "rb", cookie_io_functions_t{raw_read, nullptr, raw_seek, raw_close});
    if (file == nullptr) {
        raw_close(raw);
        return nullptr;
    }
    std::setvbuf(file, raw->buffer.get(), _IOFBF, buffer);
    return file;
}
