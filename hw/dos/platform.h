// DOS's rules for the settings file's path: the backslash, and a directory of
// at most 64 characters (64, the separator, "TONEVALE.INI" and the NUL: 78).
#pragma once

#include <cstdint>

constexpr char PATH_SEPARATOR = '\\';
constexpr uint16_t PATH_BUFFER_BYTES = 78;
