// <cstdio> on the stream core of streams.h: a few read-only files with
// static buffers (there is no heap), standard output and standard error.
#include <cstdint>
#include <cstdio>

#include "hw/dos/dos_calls.h"
#include "hw/dos/stdio_internal.h"
#include "hw/dos/streams.h"

struct FILE : DosStream {};

namespace {

constexpr uint16_t HANDLE_STDOUT = 1;
constexpr uint16_t HANDLE_STDERR = 2;
constexpr int FILE_SLOTS = 4;
constexpr uint16_t FILE_BUFFER_BYTES = 512;
constexpr uint16_t STDOUT_BUFFER_BYTES = 256;
constexpr uint16_t STDERR_BUFFER_BYTES = 64;

uint8_t StdoutBuffer[STDOUT_BUFFER_BYTES];
uint8_t StderrBuffer[STDERR_BUFFER_BYTES];
uint8_t FileBuffers[FILE_SLOTS][FILE_BUFFER_BYTES];

FILE StdoutStream{{true, true, true, false, false, false, HANDLE_STDOUT, STREAM_NO_PUSHBACK, StdoutBuffer,
                   STDOUT_BUFFER_BYTES, 0, 0}};
FILE StderrStream{
    {true, true, true, true, false, false, HANDLE_STDERR, STREAM_NO_PUSHBACK, StderrBuffer, STDERR_BUFFER_BYTES, 0, 0}};
FILE FileSlots[FILE_SLOTS];

bool Readable(const FILE* f) { return f != nullptr && f->open && !f->writing; }
bool Writable(const FILE* f) { return f != nullptr && f->open && f->writing; }

// The product of fread's and fwrite's arguments; false when it does not fit.
bool TotalBytes(size_t size, size_t count, size_t& total) {
    total = size * count;
    return size == 0 || total / size == count;
}

static_assert(EOF == STREAM_END);

}  // namespace

extern "C" {

FILE* const stdout = &StdoutStream;
FILE* const stderr = &StderrStream;

// "r" and "rb" (and "rt"); any mode that writes is refused.
FILE* fopen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr || mode[0] != 'r') return nullptr;
    bool text = true;
    for (const char* m = mode + 1; *m != '\0'; ++m) {
        if (*m == 'b') text = false;
        else if (*m != 't') return nullptr;
    }
    for (int i = 0; i < FILE_SLOTS; ++i) {
        FILE* f = &FileSlots[i];
        if (f->open) continue;
        uint16_t handle = 0;
        if (!DosOpenForReading(path, handle)) return nullptr;
        *f = FILE{{true, false, text, false, false, false, handle, STREAM_NO_PUSHBACK, FileBuffers[i],
                   FILE_BUFFER_BYTES, 0, 0}};
        return f;
    }
    return nullptr;
}

int fclose(FILE* f) {
    if (f == nullptr || !f->open) return EOF;
    bool ok = !f->writing || StreamFlush(*f);
    if (f != stdout && f != stderr) ok = DosClose(f->handle) && ok;
    f->open = false;
    return ok ? 0 : EOF;
}

size_t fread(void* buffer, size_t size, size_t count, FILE* f) {
    size_t total = 0;
    if (!Readable(f) || !TotalBytes(size, count, total) || total == 0) return 0;
    return StreamRead(*f, static_cast<uint8_t*>(buffer), total) / size;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* f) {
    size_t total = 0;
    if (!Writable(f) || !TotalBytes(size, count, total) || total == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < total && StreamPut(*f, in[done])) ++done;
    if (!StreamEndOfCall(*f)) return 0;
    return done / size;
}

int fgetc(FILE* f) { return Readable(f) ? StreamGet(*f) : EOF; }

int ungetc(int c, FILE* f) {
    if (!Readable(f) || !StreamUnget(*f, c)) return EOF;
    return f->pushback;
}

int fseek(FILE* f, long offset, int origin) {
    if (!Readable(f) || (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)) return -1;
    const DosSeekOrigin from = origin == SEEK_SET   ? DosSeekOrigin::start
                               : origin == SEEK_CUR ? DosSeekOrigin::current
                                                    : DosSeekOrigin::end;
    return StreamSeek(*f, offset, from) ? 0 : -1;
}

void rewind(FILE* f) {
    if (fseek(f, 0, SEEK_SET) == 0) f->error = false;
}

int feof(FILE* f) { return f != nullptr && f->eof; }

int ferror(FILE* f) { return f != nullptr && f->error; }

void clearerr(FILE* f) {
    if (f == nullptr) return;
    f->eof = false;
    f->error = false;
}

int fputc(int c, FILE* f) {
    const uint8_t byte = static_cast<uint8_t>(c);
    if (!Writable(f) || !StreamPut(*f, byte) || !StreamEndOfCall(*f)) return EOF;
    return byte;
}

int fputs(const char* text, FILE* f) {
    if (!Writable(f)) return EOF;
    for (; *text != '\0'; ++text)
        if (!StreamPut(*f, static_cast<uint8_t>(*text))) return EOF;
    return StreamEndOfCall(*f) ? 0 : EOF;
}

// Null flushes both output streams. A read stream has nothing to flush.
int fflush(FILE* f) {
    if (f == nullptr) {
        const bool out = StreamFlush(*stdout);
        const bool err = StreamFlush(*stderr);
        return out && err ? 0 : EOF;
    }
    if (!f->open) return EOF;
    return !f->writing || StreamFlush(*f) ? 0 : EOF;
}

}  // extern "C"

bool PutOutputChar(FILE* f, char c) { return Writable(f) && StreamPut(*f, static_cast<uint8_t>(c)); }

bool EndOutputCall(FILE* f) { return Writable(f) && StreamEndOfCall(*f); }

void FlushAllStreams() { fflush(nullptr); }
