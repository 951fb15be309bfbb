#include "driver/dos_text_file.h"

#include "hw/hw.h"

namespace {

constexpr int CTRL_Z = 0x1A;
constexpr int CR = '\r';
constexpr int LF = '\n';

// One character after translation; EOF at the end, at Ctrl-Z or on a read
// error, which the lookup need not tell apart from the end.
int RawGetc(DosTextFile& stream) {
    if (stream.bytesLeft <= 0) return EOF;
    --stream.bytesLeft;
    return std::fgetc(stream.file);
}

int DosTextGetc(DosTextFile& stream) {
    if (stream.atEnd) return EOF;
    int c = RawGetc(stream);
    if (c == EOF || c == CTRL_Z) {
        stream.atEnd = true;
        return EOF;
    }
    if (c != CR) return c;
    int next = RawGetc(stream);
    if (next == LF) return LF;
    if (next != EOF) {
        std::ungetc(next, stream.file);
        ++stream.bytesLeft;
    }
    return CR;
}

// Reads the whole file once: true when it ends, without a read error,
// within maxBytes bytes.
bool EndsWithinLimit(DosTextFile& stream) {
    for (long count = 0; count <= stream.maxBytes; ++count)
        if (std::fgetc(stream.file) == EOF) return !std::ferror(stream.file);
    return false;
}

}  // namespace

bool DosTextOpen(DosTextFile& stream, const char* path, long maxBytes) {
    // Raw bytes: the translation is ours, whatever the platform's text mode does.
    stream.file = OpenInputFile(path);
    stream.atEnd = false;
    stream.maxBytes = maxBytes;
    stream.bytesLeft = maxBytes;
    if (stream.file == nullptr) return false;
    if (!EndsWithinLimit(stream)) {
        DosTextClose(stream);
        return false;
    }
    DosTextRewind(stream);
    return true;
}

void DosTextClose(DosTextFile& stream) {
    if (stream.file != nullptr) std::fclose(stream.file);
    stream.file = nullptr;
}

char* DosTextGets(char* buffer, int size, DosTextFile& stream) {
    if (size < 1) return nullptr;
    int length = 0;
    while (length < size - 1) {
        int c = DosTextGetc(stream);
        if (c == EOF) break;
        buffer[length++] = static_cast<char>(c);
        if (c == LF) break;
    }
    buffer[length] = '\0';
    return length == 0 && stream.atEnd ? nullptr : buffer;
}

void DosTextRewind(DosTextFile& stream) {
    std::rewind(stream.file);
    stream.atEnd = false;
    stream.bytesLeft = stream.maxBytes;
}

bool DosTextEof(const DosTextFile& stream) { return stream.atEnd; }
