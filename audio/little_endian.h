// Little-endian fields in a byte buffer, as the .WAV format and the PC keep
// them: one definition for the host's programs, tools and tests. (The player
// and the driver, which build for DOS too, keep their own.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio::le {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} | uint32_t{get16(p + 2)} << 16; }

inline void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// The same, at an offset of a string or vector of bytes.
inline const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint16_t get16(const std::string& s, size_t at) { return get16(bytes_of(s) + at); }
inline uint32_t get32(const std::string& s, size_t at) { return get32(bytes_of(s) + at); }
inline uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return get16(b.data() + at); }
inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return get32(b.data() + at); }

// Appended to a string or vector of bytes.
template <class Bytes>
void append16(Bytes& out, uint32_t v) {
    using Byte = typename Bytes::value_type;
    out.push_back(static_cast<Byte>(v & 0xFF));
    out.push_back(static_cast<Byte>(v >> 8 & 0xFF));
}
template <class Bytes>
void append32(Bytes& out, uint32_t v) {
    append16(out, v & 0xFFFF);
    append16(out, v >> 16);
}

}  // namespace audio::le
