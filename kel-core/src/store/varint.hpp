// LEB128 unsigned varints for the packed in-memory node form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::varint {

inline size_t length(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes at `p` (room for length(v) bytes) and returns the end.
inline uint8_t* write(uint8_t* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
}

// Reads from trusted packed data written by write().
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
