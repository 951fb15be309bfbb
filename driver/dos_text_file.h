// A read-only text stream with the text-mode rules of DOS, whatever the host
// does: CR LF reads as LF, Ctrl-Z ends the file. Only what the settings
// lookup needs: line reads, rewind and the end-of-file indicator.
#pragma once

#include <cstdio>

struct DosTextFile {
    std::FILE* file;
    bool atEnd;      // the end-of-file indicator: a read has met the end
    long maxBytes;   // the file's size limit
    long bytesLeft;  // that may still be read before the end is forced
};

// False when the file does not open, or when it holds more than maxBytes
// bytes (or cannot be read to its end): a file that size is none that the
// reader was meant for, and an endless one must not hold it up. The stream
// is then closed.
bool DosTextOpen(DosTextFile& stream, const char* path, long maxBytes);
void DosTextClose(DosTextFile& stream);

// As fgets: at most size - 1 characters, ending after a line feed; null when
// nothing was read because the end had been reached.
char* DosTextGets(char* buffer, int size, DosTextFile& stream);

// Back to the start; clears the end-of-file indicator. Reads from here on
// end after maxBytes bytes even if the file has grown since it was opened.
void DosTextRewind(DosTextFile& stream);

bool DosTextEof(const DosTextFile& stream);
