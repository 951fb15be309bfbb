// The terminal's key decoder on fuzzed input bytes, as the console feeds it:
// bytes as they arrive, and "the input paused" when no more come. Every byte
// is used once; a key is one code or 0 and a PC scan code; a decision made
// on the bytes so far never changes when more bytes arrive; a paused input
// always gives a key.
#include <cstdio>
#include <string>

#include "terminal/keys.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using terminal::DecodeTerminalKey;
using terminal::KeyDecode;

constexpr size_t kLongestSequence = 16;
constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kDelete = 0x7F;
constexpr uint8_t kBackspace = 0x08;

// The PC scan codes a terminal key can give.
bool KnownScan(uint8_t scan) {
    const bool function = scan >= 0x3B && scan <= 0x44;  // F1-F10
    const bool cursor = scan == 0x47 || scan == 0x48 || scan == 0x49 || scan == 0x4B || scan == 0x4D || scan == 0x4F ||
                        scan == 0x50 || scan == 0x51 || scan == 0x52 || scan == 0x53;
    return function || cursor || scan == 0x85 || scan == 0x86 || scan == 0x0F;
}

bool SameKey(const KeyDecode& a, const KeyDecode& b) {
    if (a.consumed != b.consumed || a.count != b.count) return false;
    for (int i = 0; i < a.count; ++i)
        if (a.codes[i] != b.codes[i]) return false;
    return true;
}

std::string Shown(const KeyDecode& d) {
    char text[64];
    std::snprintf(text, sizeof text, "consumed %zu, %d codes: %u %u", d.consumed, d.count, d.codes[0], d.codes[1]);
    return text;
}

void CheckKey(const uint8_t* bytes, size_t length, const KeyDecode& d) {
    FUZZ_CHECK(d.consumed >= 1 && d.consumed <= length && d.consumed <= kLongestSequence,
               "a key takes 1 to 16 of the bytes there: " + Shown(d));
    FUZZ_CHECK(d.count == 1 || d.count == 2, "one code or two: " + Shown(d));
    if (bytes[0] != kEscape) {
        const uint8_t code = bytes[0] == kDelete ? kBackspace : bytes[0];
        FUZZ_CHECK(d.consumed == 1 && d.count == 1 && d.codes[0] == code, "a plain byte is its own key: " + Shown(d));
    } else if (d.count == 1) {
        FUZZ_CHECK(d.codes[0] == kEscape && d.consumed >= 1, "an unknown sequence reads as Escape: " + Shown(d));
    } else {
        FUZZ_CHECK(d.codes[0] == 0 && KnownScan(d.codes[1]), "0 and a scan code: " + Shown(d));
        FUZZ_CHECK(d.consumed >= 3, "a key with a scan code is a sequence: " + Shown(d));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const uint8_t* bytes = data + at;
        const size_t left = size - at;
        // Bytes arrive one at a time: the first decision on a prefix must be
        // the decision on every longer one.
        KeyDecode decided{0, 0, {0, 0}};
        size_t decidedAt = 0;
        for (size_t n = 1; n <= left && n <= kLongestSequence + 1; ++n) {
            const KeyDecode d = DecodeTerminalKey(bytes, n, false);
            if (decidedAt == 0 && d.consumed > 0) {
                CheckKey(bytes, n, d);
                decided = d;
                decidedAt = n;
            } else if (decidedAt != 0) {
                FUZZ_CHECK(SameKey(d, decided),
                           "more bytes changed the key decided after " + std::to_string(decidedAt) + ": " + Shown(d));
            }
        }
        // The console holds at most 16 bytes while it waits for the rest.
        FUZZ_CHECK(decidedAt != 0 || left < kLongestSequence, "a key is decided within 16 bytes");
        const size_t available = std::min(left, kLongestSequence);
        const KeyDecode paused = DecodeTerminalKey(bytes, available, true);
        CheckKey(bytes, available, paused);
        if (decidedAt != 0 && decidedAt <= available)
            FUZZ_CHECK(SameKey(paused, decided), "a pause changes no key already decided: " + Shown(paused));
        at += decidedAt != 0 ? decided.consumed : paused.consumed;
    }
    return 0;
}
