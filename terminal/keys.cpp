// The bytes a terminal sends for keys, turned into the codes that DOS
// function 08h gives.
#include "terminal/keys.h"

namespace terminal {

namespace {

constexpr uint8_t KEY_ESCAPE = 0x1B;
constexpr uint8_t KEY_BACKSPACE = 0x08;
constexpr uint8_t TERMINAL_DELETE = 0x7F;  // what most terminals send for Backspace
constexpr uint8_t KEY_EXTENDED = 0x00;

constexpr uint8_t SCAN_F1 = 0x3B;  // F1..F10 are consecutive
constexpr uint8_t SCAN_F11 = 0x85;
constexpr uint8_t SCAN_F12 = 0x86;
constexpr uint8_t SCAN_HOME = 0x47;
constexpr uint8_t SCAN_UP = 0x48;
constexpr uint8_t SCAN_PAGE_UP = 0x49;
constexpr uint8_t SCAN_LEFT = 0x4B;
constexpr uint8_t SCAN_RIGHT = 0x4D;
constexpr uint8_t SCAN_END = 0x4F;
constexpr uint8_t SCAN_DOWN = 0x50;
constexpr uint8_t SCAN_PAGE_DOWN = 0x51;
constexpr uint8_t SCAN_INSERT = 0x52;
constexpr uint8_t SCAN_DELETE = 0x53;
constexpr uint8_t SCAN_SHIFT_TAB = 0x0F;
constexpr uint8_t SCAN_NONE = 0xFF;

KeyDecode OneCode(size_t consumed, uint8_t code) { return KeyDecode{consumed, 1, {code, 0}}; }

KeyDecode Extended(size_t consumed, uint8_t scan) {
    if (scan == SCAN_NONE) return OneCode(consumed, KEY_ESCAPE);  // a key we do not know: still a key press
    return KeyDecode{consumed, 2, {KEY_EXTENDED, scan}};
}

// The final letter of CSI A..Z forms and of SS3 forms (ESC O x).
uint8_t ScanForLetter(uint8_t letter) {
    switch (letter) {
        case 'A': return SCAN_UP;
        case 'B': return SCAN_DOWN;
        case 'C': return SCAN_RIGHT;
        case 'D': return SCAN_LEFT;
        case 'H': return SCAN_HOME;
        case 'F': return SCAN_END;
        case 'P': return SCAN_F1;
        case 'Q': return SCAN_F1 + 1;
        case 'R': return SCAN_F1 + 2;
        case 'S': return SCAN_F1 + 3;
        case 'Z': return SCAN_SHIFT_TAB;
        default: return SCAN_NONE;
    }
}

// The number of the vt forms ESC [ n ~ (modifiers after ';' are ignored).
uint8_t ScanForTildeNumber(int number) {
    switch (number) {
        case 1:
        case 7: return SCAN_HOME;
        case 2: return SCAN_INSERT;
        case 3: return SCAN_DELETE;
        case 4:
        case 8: return SCAN_END;
        case 5: return SCAN_PAGE_UP;
        case 6: return SCAN_PAGE_DOWN;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: return static_cast<uint8_t>(SCAN_F1 + (number - 11));
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: return static_cast<uint8_t>(SCAN_F1 + 5 + (number - 17));
        case 23: return SCAN_F11;
        case 24: return SCAN_F12;
        default: return SCAN_NONE;
    }
}

bool IsCsiParameter(uint8_t byte) { return byte >= 0x20 && byte <= 0x3F; }
bool IsCsiFinal(uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }

// bytes[0..1] is ESC [. Returns consumed 0 when the final byte is still to come.
KeyDecode DecodeCsi(const uint8_t* bytes, size_t length) {
    if (length >= 3 && bytes[2] == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
        if (length < 4) return KeyDecode{0, 0, {0, 0}};
        uint8_t letter = bytes[3];
        bool known = letter >= 'A' && letter <= 'E';
        return Extended(4, known ? static_cast<uint8_t>(SCAN_F1 + (letter - 'A')) : SCAN_NONE);
    }
    int number = 0;
    bool inFirstNumber = true;
    for (size_t i = 2; i < length && i < MAX_SEQUENCE_BYTES; ++i) {
        uint8_t byte = bytes[i];
        if (IsCsiFinal(byte)) {
            if (byte == '~') return Extended(i + 1, ScanForTildeNumber(number));
            return Extended(i + 1, ScanForLetter(byte));
        }
        if (!IsCsiParameter(byte)) return OneCode(1, KEY_ESCAPE);  // not a sequence: ESC, then the rest as keys
        if (byte >= '0' && byte <= '9' && inFirstNumber && number < 1000) number = number * 10 + (byte - '0');
        else inFirstNumber = false;
    }
    if (length >= MAX_SEQUENCE_BYTES) return OneCode(1, KEY_ESCAPE);
    return KeyDecode{0, 0, {0, 0}};
}

// bytes[0..1] is ESC O.
KeyDecode DecodeSs3(const uint8_t* bytes, size_t length) {
    if (length < 3) return KeyDecode{0, 0, {0, 0}};
    return Extended(3, ScanForLetter(bytes[2]));
}

}  // namespace

KeyDecode DecodeTerminalKey(const uint8_t* bytes, size_t length, bool inputPaused) {
    if (length == 0) return KeyDecode{0, 0, {0, 0}};
    if (bytes[0] != KEY_ESCAPE) return OneCode(1, bytes[0] == TERMINAL_DELETE ? KEY_BACKSPACE : bytes[0]);
    KeyDecode decoded{0, 0, {0, 0}};
    if (length >= 2 && bytes[1] == '[') decoded = DecodeCsi(bytes, length);
    else if (length >= 2 && bytes[1] == 'O') decoded = DecodeSs3(bytes, length);
    else if (length >= 2) return OneCode(1, KEY_ESCAPE);  // ESC and another key: Escape first
    if (decoded.consumed == 0 && inputPaused) return OneCode(1, KEY_ESCAPE);
    return decoded;
}

}  // namespace terminal
