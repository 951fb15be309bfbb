// The DOS environment block: "NAME=value" strings, each ended by a NUL, and
// an empty string after the last, in at most 32 KB. It lies in a segment of
// its own, so it is read through read(offset), one byte at a time; nothing
// is read at or past ENVIRONMENT_LIMIT, whatever the block holds.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t ENVIRONMENT_LIMIT = 0x8000;

namespace environment_detail {

// The offset after the NUL of the string at offset, or ENVIRONMENT_LIMIT.
template <class ReadByte>
uint16_t SkipString(ReadByte& read, uint16_t offset) {
    while (offset < ENVIRONMENT_LIMIT && read(offset) != 0) ++offset;
    return offset < ENVIRONMENT_LIMIT ? static_cast<uint16_t>(offset + 1) : ENVIRONMENT_LIMIT;
}

// Whether the string at offset begins with name and "="; if so, offset
// moves to the value.
template <class ReadByte>
bool NameMatches(ReadByte& read, uint16_t& offset, const char* name) {
    uint16_t at = offset;
    for (; *name != '\0'; ++name, ++at)
        if (at >= ENVIRONMENT_LIMIT || read(at) != static_cast<uint8_t>(*name)) return false;
    if (at >= ENVIRONMENT_LIMIT || read(at) != '=') return false;
    offset = static_cast<uint16_t>(at + 1);
    return true;
}

}  // namespace environment_detail

// The offset just past the empty string that ends the block, or 0 when the
// block has none within its 32 KB.
template <class ReadByte>
uint16_t EnvironmentEnd(ReadByte& read) {
    uint16_t offset = 0;
    while (offset < ENVIRONMENT_LIMIT && read(offset) != 0) offset = environment_detail::SkipString(read, offset);
    return offset < ENVIRONMENT_LIMIT ? static_cast<uint16_t>(offset + 1) : 0;
}

// Copies the value of the first string "name=..." into value, NUL-ended.
// False when there is none, when name is empty, or when the value does not
// fit in valueBytes (value is then not a whole value and not to be used).
template <class ReadByte>
bool EnvironmentLookUp(ReadByte& read, const char* name, char* value, size_t valueBytes) {
    if (*name == '\0') return false;
    for (uint16_t offset = 0; offset < ENVIRONMENT_LIMIT && read(offset) != 0;
         offset = environment_detail::SkipString(read, offset)) {
        uint16_t at = offset;
        if (!environment_detail::NameMatches(read, at, name)) continue;
        for (size_t i = 0; i < valueBytes && at < ENVIRONMENT_LIMIT; ++i, ++at) {
            value[i] = static_cast<char>(read(at));
            if (value[i] == '\0') return true;
        }
        return false;
    }
    return false;
}
