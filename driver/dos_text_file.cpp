#include "driver/dos_text_file.h"

#include "hw/hw.h"

namespace {

constexpr int CTRL_Z = 0x1A;
constexpr int CR = '\r';
constexpr int LF = '\n';

// One character after translation; EOF at the end, at Ctrl-Z or on a read
// error, which the lookup need not tell apart from the end.
int DosTextGetc(DosTextFile& stream) {
    if (stream.atEnd)
        return EOF;
    int c = std::fgetc(stream.file);
    if (c == EOF || c == CTRL_Z) {
        stream.atEnd = true;
        return EOF;
    }
    if (c != CR)
        return c;
    int next = std::fgetc(stream.file);
    if (next == LF)
        return LF;
    if (next != EOF)
        std::ungetc(next, stream.file);
    return CR;
}

}  // namespace

bool DosTextOpen(DosTextFile& stream, const char* path) {
    // Raw bytes: the translation is ours, whatever the platform's text mode does.
    stream.file = OpenInputFile(path);
    stream.atEnd = false;
    return stream.file != nullptr;
}

void DosTextClose(DosTextFile& stream) {
    if (stream.file != nullptr)
        std::fclose(stream.file);
    stream.file = nullptr;
}

char* DosTextGets(char* buffer, int size, DosTextFile& stream) {
    if (size < 1)
        return nullptr;
    int length = 0;
    while (length < size - 1) {
        int c = DosTextGetc(stream);
        if (c == EOF)
            break;
        buffer[length++] = static_cast<char>(c);
        if (c == LF)
            break;
    }
    buffer[length] = '\0';
    return length == 0 && stream.atEnd ? nullptr : buffer;
}

void DosTextRewind(DosTextFile& stream) {
    std::rewind(stream.file);
    stream.atEnd = false;
}

bool DosTextEof(const DosTextFile& stream) { return stream.atEnd; }
