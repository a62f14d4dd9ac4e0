#include "journal/crc32c.hpp"

#include <array>
#include <cstring>

#include "vector/cpu_features.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kel {
namespace {

// Eight tables, so that eight bytes are folded in per step (slicing by 8).
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

constexpr Tables kTables = make_tables();

#if defined(__x86_64__)
// The same sum with the processor's instruction, eight bytes a step. Clang
// names the instruction's feature apart from SSE 4.2.
#if defined(__clang__)
#define KEL_CRC32_TARGET __attribute__((target("sse4.2,crc32")))
#else
#define KEL_CRC32_TARGET __attribute__((target("sse4.2")))
#endif
// The instruction takes three cycles to give its sum but can start one every
// cycle: three lanes of a long input are summed side by side, and their sums
// joined by shifting each over the lanes after it (a shift is linear, so it
// is four table lookups).
constexpr size_t kLane = 256;

// What summing kLane zero bytes does to a sum, byte by byte of the sum.
struct LaneShift {
    std::array<std::array<uint32_t, 256>, 4> by_byte;
    uint32_t operator()(uint64_t c) const {
        return by_byte[0][c & 0xff] ^ by_byte[1][(c >> 8) & 0xff] ^ by_byte[2][(c >> 16) & 0xff] ^
               by_byte[3][(c >> 24) & 0xff];
    }
};

KEL_CRC32_TARGET void fill_lane_shift(LaneShift& shift) {
    for (int k = 0; k < 4; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint64_t c = uint64_t{b} << (8 * k);
            for (size_t i = 0; i < kLane / 8; ++i) c = _mm_crc32_u64(c, 0);
            shift.by_byte[k][b] = static_cast<uint32_t>(c);
        }
    }
}

const LaneShift& lane_shift() {
    static const LaneShift shift = [] {
        LaneShift s;
        fill_lane_shift(s);
        return s;
    }();
    return shift;
}

uint64_t word_at(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

KEL_CRC32_TARGET uint32_t crc32c_sse42(uint32_t crc, std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    uint64_t c = ~crc;
    if (n >= 3 * kLane) {
        const LaneShift& shift = lane_shift();
        do {
            uint64_t c1 = 0, c2 = 0;
            for (size_t i = 0; i < kLane; i += 8) {
                c = _mm_crc32_u64(c, word_at(p + i));
                c1 = _mm_crc32_u64(c1, word_at(p + kLane + i));
                c2 = _mm_crc32_u64(c2, word_at(p + 2 * kLane + i));
            }
            c = shift(c) ^ c1;
            c = shift(c) ^ c2;
            p += 3 * kLane;
            n -= 3 * kLane;
        } while (n >= 3 * kLane);
    }
    while (n >= 8) {
        c = _mm_crc32_u64(c, word_at(p));
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, static_cast<unsigned char>(*p++));
    return ~c32;
}
#endif

uint32_t crc32c_portable(uint32_t crc, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    uint32_t c = ~crc;
    while (n >= 8) {
        const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    return ~c;
}

}  // namespace

uint32_t crc32c_extend(uint32_t crc, std::string_view bytes) {
#if defined(__x86_64__)
    if (cpu_has_sse42()) return crc32c_sse42(crc, bytes);
#endif
    return crc32c_portable(crc, bytes);
}

}  // namespace kel
