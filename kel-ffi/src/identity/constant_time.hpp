// Equality of secret texts whose running time depends only on their lengths:
// every byte pair is visited, so timing a token validation does not reveal how
// many leading bytes of a stored hash matched the caller's text.
#pragma once

#include <cstddef>
#include <string_view>

namespace kel {

inline bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // lengths are not secret
    // volatile keeps the compiler from turning the accumulation into an
    // early exit at the first differing byte.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff = diff | static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

}  // namespace kel
