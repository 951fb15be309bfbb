// The host's rules for the settings file's path: POSIX's separator, and room
// for the long directories a host has (DOS's 64 characters would not do).
#pragma once

#include <cstdint>

constexpr char PATH_SEPARATOR = '/';
constexpr uint16_t PATH_BUFFER_BYTES = 1024;
