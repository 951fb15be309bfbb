// Terminal key bytes turned into the codes of DOS function 08h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/keys.h"

namespace {

using terminal::DecodeTerminalKey;
using terminal::KeyDecode;

// Decodes all of bytes as a terminal would deliver them, the input pausing
// after the last byte; returns every code in order.
std::vector<int> Codes(const std::string& bytes) {
    std::vector<int> codes;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
        KeyDecode d = DecodeTerminalKey(data + at, bytes.size() - at, false);
        if (d.consumed == 0) d = DecodeTerminalKey(data + at, bytes.size() - at, true);
        EXPECT_GT(d.consumed, 0u);
        if (d.consumed == 0) break;
        for (int i = 0; i < d.count; ++i) codes.push_back(d.codes[i]);
        at += d.consumed;
    }
    return codes;
}

struct KeyCase {
    const char* name;
    std::string bytes;
    std::vector<int> codes;
};

TEST(TerminalKeys, SequencesGiveZeroAndThePcScanCode) {
    const KeyCase cases[] = {
        {"F1 (SS3)", "\x1bOP", {0, 0x3B}},
        {"F2 (SS3)", "\x1bOQ", {0, 0x3C}},
        {"F3 (SS3)", "\x1bOR", {0, 0x3D}},
        {"F4 (SS3)", "\x1bOS", {0, 0x3E}},
        {"F1 (vt)", "\x1b[11~", {0, 0x3B}},
        {"F4 (vt)", "\x1b[14~", {0, 0x3E}},
        {"F5", "\x1b[15~", {0, 0x3F}},
        {"F6", "\x1b[17~", {0, 0x40}},
        {"F7", "\x1b[18~", {0, 0x41}},
        {"F8", "\x1b[19~", {0, 0x42}},
        {"F9", "\x1b[20~", {0, 0x43}},
        {"F10", "\x1b[21~", {0, 0x44}},
        {"F11", "\x1b[23~", {0, 0x85}},
        {"F12", "\x1b[24~", {0, 0x86}},
        {"F1 (Linux console)", "\x1b[[A", {0, 0x3B}},
        {"F5 (Linux console)", "\x1b[[E", {0, 0x3F}},
        {"Up", "\x1b[A", {0, 0x48}},
        {"Down", "\x1b[B", {0, 0x50}},
        {"Right", "\x1b[C", {0, 0x4D}},
        {"Left", "\x1b[D", {0, 0x4B}},
        {"Up (application mode)", "\x1bOA", {0, 0x48}},
        {"Home", "\x1b[H", {0, 0x47}},
        {"End", "\x1b[F", {0, 0x4F}},
        {"Home (vt)", "\x1b[1~", {0, 0x47}},
        {"End (vt)", "\x1b[4~", {0, 0x4F}},
        {"Home (rxvt)", "\x1b[7~", {0, 0x47}},
        {"End (rxvt)", "\x1b[8~", {0, 0x4F}},
        {"Insert", "\x1b[2~", {0, 0x52}},
        {"Delete", "\x1b[3~", {0, 0x53}},
        {"PgUp", "\x1b[5~", {0, 0x49}},
        {"PgDn", "\x1b[6~", {0, 0x51}},
        {"Ctrl-Up: the modifier is dropped", "\x1b[1;5A", {0, 0x48}},
        {"Shift-F5: the modifier is dropped", "\x1b[15;2~", {0, 0x3F}},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(Codes(c.bytes), c.codes) << c.name;
}

TEST(TerminalKeys, PlainBytesAreTheirOwnCodes) {
    const KeyCase cases[] = {
        {"letters", "xX q", {'x', 'X', ' ', 'q'}},
        {"Enter (raw, no CR translation)", "\r", {0x0D}},
        {"Backspace sent as DEL", "\x7f", {0x08}},
        {"Backspace sent as BS", "\x08", {0x08}},
        {"Ctrl-Z is a key", "\x1a", {0x1A}},
        {"a lone Escape", "\x1b", {0x1B}},
        {"Escape then a letter: two keys", "\x1bx", {0x1B, 'x'}},
        {"two Escapes", "\x1b\x1b", {0x1B, 0x1B}},
        {"keys around a sequence keep their order", "a\x1b[Bb", {'a', 0, 0x50, 'b'}},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(Codes(c.bytes), c.codes) << c.name;
}

TEST(TerminalKeys, AnUnfinishedSequenceWaitsUntilTheInputPauses) {
    for (std::string prefix : {"\x1b", "\x1b[", "\x1bO", "\x1b[1", "\x1b[15", "\x1b[1;5", "\x1b[["}) {
        const auto* data = reinterpret_cast<const uint8_t*>(prefix.data());
        EXPECT_EQ(DecodeTerminalKey(data, prefix.size(), false).consumed, 0u) << prefix.substr(1);
        // Once nothing more comes, the ESC is Escape and the rest are keys of their own.
        KeyDecode paused = DecodeTerminalKey(data, prefix.size(), true);
        EXPECT_EQ(paused.consumed, 1u) << prefix.substr(1);
        EXPECT_EQ(paused.count, 1);
        EXPECT_EQ(paused.codes[0], 0x1B);
    }
    EXPECT_EQ(DecodeTerminalKey(nullptr, 0, true).consumed, 0u);
}

TEST(TerminalKeys, AnUnknownOrBrokenSequenceIsStillOneKeyPress) {
    // An unknown key must still start a play: it reads as Escape, whole.
    EXPECT_EQ(Codes("\x1b[99~"), (std::vector<int>{0x1B}));
    EXPECT_EQ(Codes("\x1bOz"), (std::vector<int>{0x1B}));
    // A control byte inside is no sequence: Escape, then the bytes as keys.
    EXPECT_EQ(Codes("\x1b[1\r"), (std::vector<int>{0x1B, '[', '1', 0x0D}));
    // Parameters that never end are no sequence either.
    std::string endless = "\x1b[" + std::string(40, '1');
    std::vector<int> codes = Codes(endless);
    ASSERT_EQ(codes.size(), 2u + 40u);
    EXPECT_EQ(codes[0], 0x1B);
    EXPECT_EQ(codes[1], '[');
}

}  // namespace
