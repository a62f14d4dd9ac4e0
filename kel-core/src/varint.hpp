// LEB128 unsigned varints for the packed in-memory node form.
#pragma once

#include <cstdint>
#include <string>

namespace kel::varint {

inline void put(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Reads from trusted packed data written by put().
inline uint64_t get(const uint8_t*& p) {
    uint64_t v = 0;
    int shift = 0;
    while (*p & 0x80) {
        v |= static_cast<uint64_t>(*p++ & 0x7f) << shift;
        shift += 7;
    }
    v |= static_cast<uint64_t>(*p++) << shift;
    return v;
}

}  // namespace kel::varint
