// The bytes a terminal sends for keys, turned into the codes DOS function 08h
// gives: one code for a key with a character, 0 and the PC scan code for a
// function or cursor key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace terminal {

// Longest escape sequence looked for; anything longer is not a key.
constexpr size_t MAX_SEQUENCE_BYTES = 16;

struct KeyDecode {
    size_t consumed;  // bytes used from the input; 0: wait for more bytes
    int count;        // codes produced, 1 or 2
    uint8_t codes[2];
};

// Decodes the key at the start of bytes[0..length). When the bytes may be the
// start of a longer escape sequence, returns consumed 0 unless inputPaused
// says that no further byte came in time; then a lone ESC is Escape and an
// unfinished sequence gives its bytes one key at a time.
KeyDecode DecodeTerminalKey(const uint8_t* bytes, size_t length, bool inputPaused);

}  // namespace terminal
