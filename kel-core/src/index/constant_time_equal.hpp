// Byte equality of two texts in time that depends only on their lengths,
// for texts that may hold secrets (token hashes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kel {

inline bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Eight bytes at a time, then the rest; volatile keeps the compiler from
    // stopping at the first difference.
    volatile uint64_t diff = 0;
    size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        diff = diff | (x ^ y);
    }
    for (; i < a.size(); ++i) {
        diff = diff | static_cast<uint64_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

}  // namespace kel
