// Strict UTF-8 validation, as the snapshot decoders need it: no overlong
// forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kel {

// The end of the UTF-8 sequence whose lead byte (non-ASCII) is at `p`, or
// null when it is not strict UTF-8.
inline const uint8_t* utf8_sequence_end(const uint8_t* p, const uint8_t* end) {
    const uint8_t b = *p;
    int len;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return nullptr;
    }
    if (end - p < len || p[1] < lo || p[1] > hi) return nullptr;
    for (int i = 2; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return nullptr;
    return p + len;
}

inline bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* const end = p + text.size();
    while (p < end) {
        // Most texts are ASCII: skip eight such bytes at a time.
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        p = utf8_sequence_end(p, end);
        if (!p) return false;
    }
    return true;
}

}  // namespace kel
