// The core of the runtime's streams on DOS handles: buffered reading in
// binary or text mode with the C library's end-of-file and push-back rules,
// seeking, and buffered text output. <cstdio> (stdio.cpp) is a thin layer
// over it. It only calls DosRead, DosWrite and DosSeek, and is all inline, so
// that the fuzz harness (tests/fuzz/dos_runtime_fuzz.cpp) runs it on the host
// over a file in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hw/dos/dos_calls.h"

constexpr int STREAM_END = -1;  // EOF
constexpr int STREAM_NO_PUSHBACK = -1;

struct DosStream {
    bool open;
    bool writing;
    bool text;        // reading: CR LF reads as LF, Ctrl-Z ends; writing: LF goes out as CR LF
    bool unbuffered;  // flushed at the end of every call that writes
    bool eof;
    bool error;
    uint16_t handle;
    int pushback;
    uint8_t* buffer;
    uint16_t capacity;
    uint16_t next;  // reading: the next byte of the buffer to hand out
    uint16_t held;  // reading: bytes in the buffer; writing: bytes waiting
};

namespace stream_detail {

constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';
constexpr uint8_t CTRL_Z = 0x1A;
// The most one DOS read moves (CX is 16 bits).
constexpr size_t MAX_TRANSFER = 0xFE00;

// Refills an empty buffer; false at the end of the file or on an error,
// which it records.
inline bool Refill(DosStream& s) {
    uint16_t got = 0;
    s.next = 0;
    s.held = 0;
    if (!DosRead(s.handle, s.buffer, s.capacity, got)) {
        s.error = true;
        return false;
    }
    s.held = got;
    if (got == 0) {
        s.eof = true;
        return false;
    }
    return true;
}

inline int RawGet(DosStream& s) {
    if (s.next == s.held && !Refill(s)) return STREAM_END;
    return s.buffer[s.next++];
}

// The next byte without taking it; sets no end-of-file indicator, since
// nothing was asked of the end yet.
inline int RawPeek(DosStream& s) {
    if (s.next == s.held && !Refill(s)) {
        s.eof = false;
        return STREAM_END;
    }
    return s.buffer[s.next];
}

inline int TextGet(DosStream& s) {
    const int c = RawGet(s);
    if (c == CTRL_Z) {
        --s.next;  // stays unread: the file keeps ending here
        s.eof = true;
        return STREAM_END;
    }
    if (c == CR && RawPeek(s) == LF) {
        ++s.next;
        return LF;
    }
    return c;
}

// Binary reads: buffered bytes first, then straight into the caller's
// memory while what is left fills at least a buffer.
inline size_t ReadBinary(DosStream& s, uint8_t* out, size_t wanted, size_t done) {
    while (done < wanted && !s.eof) {
        const size_t left = wanted - done;
        if (s.next < s.held) {
            const size_t buffered = static_cast<size_t>(s.held - s.next);
            const size_t take = left < buffered ? left : buffered;
            std::memcpy(out + done, s.buffer + s.next, take);
            s.next = static_cast<uint16_t>(s.next + take);
            done += take;
        } else if (left >= s.capacity) {
            const uint16_t ask = static_cast<uint16_t>(left < MAX_TRANSFER ? left : MAX_TRANSFER);
            uint16_t got = 0;
            if (!DosRead(s.handle, out + done, ask, got)) {
                s.error = true;
                break;
            }
            done += got;
            if (got < ask) s.eof = true;
        } else if (!Refill(s) && s.error) {
            break;
        }
    }
    return done;
}

inline bool PutByte(DosStream& s, uint8_t byte);

}  // namespace stream_detail

// One character, or STREAM_END at the end (which sets the indicator, and
// holds until a seek, clearerr or ungetc) or on an error.
inline int StreamGet(DosStream& s) {
    if (s.pushback != STREAM_NO_PUSHBACK) {
        const int c = s.pushback;
        s.pushback = STREAM_NO_PUSHBACK;
        return c;
    }
    if (s.eof) return STREAM_END;
    return s.text ? stream_detail::TextGet(s) : stream_detail::RawGet(s);
}

// Up to wanted characters; the indicator is set only when fewer come.
inline size_t StreamRead(DosStream& s, uint8_t* out, size_t wanted) {
    size_t done = 0;
    if (s.text) {
        for (int c; done < wanted && (c = StreamGet(s)) != STREAM_END;) out[done++] = static_cast<uint8_t>(c);
        return done;
    }
    if (wanted > 0 && s.pushback != STREAM_NO_PUSHBACK) {
        out[done++] = static_cast<uint8_t>(s.pushback);
        s.pushback = STREAM_NO_PUSHBACK;
    }
    return stream_detail::ReadBinary(s, out, wanted, done);
}

// One character of push-back; clears the end-of-file indicator.
inline bool StreamUnget(DosStream& s, int c) {
    if (c == STREAM_END || s.pushback != STREAM_NO_PUSHBACK) return false;
    s.pushback = static_cast<uint8_t>(c);
    s.eof = false;
    return true;
}

// origin as fseek's: DosSeekOrigin::start, current or end. A target before
// the start, or past 2^31 - 1, is refused and changes nothing.
inline bool StreamSeek(DosStream& s, int32_t offset, DosSeekOrigin origin) {
    uint32_t here = 0;
    uint32_t position = 0;
    if (!DosSeek(s.handle, 0, DosSeekOrigin::current, here)) return false;
    // The caller stands before what the buffer and the push-back still hold.
    int64_t base = 0;
    if (origin == DosSeekOrigin::current)
        base = int64_t{here} - (s.held - s.next) - (s.pushback != STREAM_NO_PUSHBACK ? 1 : 0);
    else if (origin == DosSeekOrigin::end && DosSeek(s.handle, 0, DosSeekOrigin::end, position)) base = position;
    else if (origin == DosSeekOrigin::end) return false;
    const int64_t target = base + offset;
    const bool valid = target >= 0 && target <= INT32_MAX;
    if (!valid || !DosSeek(s.handle, static_cast<int32_t>(target), DosSeekOrigin::start, position)) {
        // Finding the end moved DOS's pointer: back to where the buffer was read from.
        DosSeek(s.handle, static_cast<int32_t>(here), DosSeekOrigin::start, position);
        return false;
    }
    s.next = 0;
    s.held = 0;
    s.pushback = STREAM_NO_PUSHBACK;
    s.eof = false;
    return true;
}

inline bool StreamFlush(DosStream& s) {
    uint16_t sent = 0;
    while (sent < s.held) {
        uint16_t put = 0;
        if (!DosWrite(s.handle, s.buffer + sent, static_cast<uint16_t>(s.held - sent), put) || put == 0) {
            s.error = true;
            s.held = 0;
            return false;
        }
        sent = static_cast<uint16_t>(sent + put);
    }
    s.held = 0;
    return true;
}

inline bool stream_detail::PutByte(DosStream& s, uint8_t byte) {
    if (s.held == s.capacity && !StreamFlush(s)) return false;
    s.buffer[s.held++] = byte;
    return true;
}

// One character out; false on a write error.
inline bool StreamPut(DosStream& s, uint8_t c) {
    if (s.text && c == stream_detail::LF && !stream_detail::PutByte(s, stream_detail::CR)) return false;
    return stream_detail::PutByte(s, c);
}

// The end of a call that wrote: an unbuffered stream is flushed.
inline bool StreamEndOfCall(DosStream& s) { return !s.unbuffered || StreamFlush(s); }
