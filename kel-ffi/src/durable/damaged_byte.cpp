#include "durable/damaged_byte.hpp"

#include <array>

namespace kel {
namespace {

struct Tables {
    std::array<uint32_t, 256> entry{};  // one byte carried through the register
    std::array<uint8_t, 256> by_top{};  // the entry whose top byte is the index
};

// The entries' top bytes are all different (a property of the polynomial),
// so a step can be undone from the top byte of its result.
constexpr Tables make_tables() {
    Tables t;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
        t.entry[i] = c;
        t.by_top[c >> 24] = static_cast<uint8_t>(i);
    }
    return t;
}

constexpr Tables kTables = make_tables();

constexpr bool top_bytes_differ() {
    std::array<bool, 256> seen{};
    for (uint32_t e : kTables.entry) {
        if (seen[e >> 24]) return false;
        seen[e >> 24] = true;
    }
    return true;
}
static_assert(top_bytes_differ(), "each table entry is found from its top byte");

}  // namespace

std::optional<uint64_t> single_damaged_byte(uint32_t expected, uint32_t actual, uint64_t length) {
    uint32_t s = expected ^ actual;
    if (s == 0) return std::nullopt;
    for (uint64_t distance = 0; distance < length; ++distance) {
        const uint8_t j = kTables.by_top[s >> 24];
        if (kTables.entry[j] == s) return length - 1 - distance;
        // Undo one zero byte: s = entry[j] ^ (previous >> 8), where j is the
        // previous value's low byte.
        s = ((s ^ kTables.entry[j]) << 8) | j;
    }
    return std::nullopt;
}

}  // namespace kel
