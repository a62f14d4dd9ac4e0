// Scanning JSON string bytes eight at a time.
#pragma once

#include <cstdint>

namespace kel {

// Whether any of the eight bytes in `word` needs an escape in JSON text: a
// control byte, a quotation mark or a backslash. Bytes from 0x80 up never do.
inline bool word_needs_escape(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    const uint64_t below_space = (word - 0x20 * kOnes) & ~word;
    const uint64_t quote = word ^ ('"' * kOnes);
    const uint64_t backslash = word ^ ('\\' * kOnes);
    return ((below_space | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighBits) != 0;
}

// Whether all eight bytes of `word` are ASCII.
inline bool word_is_ascii(uint64_t word) { return (word & 0x8080808080808080ull) == 0; }

}  // namespace kel
