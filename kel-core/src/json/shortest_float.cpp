#include "json/shortest_float.hpp"

#include <bit>

namespace kel {
namespace {

// The value is c * 2^q. Each bound of its rounding interval, and the value
// itself, is scaled by 10^-k (k from q, so that the value's scaled integer
// part s has at most nine digits) with one 64 x 64-bit product against an
// upper approximation of 10^-k; the product is rounded to odd, which keeps
// every comparison below exact. Then the shortest decimal in the interval is
// a multiple of ten next to s (one digit fewer), or else s or s + 1.

// kPow10Upper[k - kMinK] is the upper 63 bits of floor(10^-k * 2^(125 -
// floor(log2 10^-k))) + 1, a 126-bit upper approximation of 10^-k scaled into
// [2^125, 2^126). Its k cover every binary32 value's.
constexpr int kMinK = -50;
constexpr uint64_t kPow10Upper[] = {
    0x446c3b15f9926687, 0x6d79f82328ea3da6, 0x5794c6828721caeb,
    0x46109eced2816f22, 0x701a97b150cf1837, 0x59aedfc10d7279c5,
    0x47bf19673df52e37, 0x72cb5bd86321e38c, 0x5bd5e313828182d6,
    0x4977e8dc68679bdf, 0x758ca7c70d7292fe, 0x5e0a1fd271287598,
    0x4b3b4ca85a86c47a, 0x785ee10d5da46d90, 0x604be73de4838ad9,
    0x4d0985cb1d3608ae, 0x7b426fab61f00de3, 0x629b8c891b267182,
    0x4ee2d6d415b85ace, 0x7e37be2022c0914b, 0x64f964e68233a76f,
    0x50c783eb9b5c85f2, 0x409f9cbc7c4a04c2, 0x6765c793fa10079d,
    0x52b7d2dcc80cd2e4, 0x422ca8b0a00a4250, 0x69e10de76676d080,
    0x54b40b1f852bda00, 0x43c33c1937564800, 0x6c6b935b8bbd4000,
    0x56bc75e2d6310000, 0x4563918244f40000, 0x6f05b59d3b200000,
    0x58d15e1762800000, 0x470de4df82000000, 0x71afd498d0000000,
    0x5af3107a40000000, 0x48c2739500000000, 0x746a528800000000,
    0x5d21dba000000000, 0x4a817c8000000000, 0x7735940000000000,
    0x5f5e100000000000, 0x4c4b400000000000, 0x7a12000000000000,
    0x61a8000000000000, 0x4e20000000000000, 0x7d00000000000000,
    0x6400000000000000, 0x5000000000000000, 0x4000000000000000,
    0x6666666666666666, 0x51eb851eb851eb85, 0x4189374bc6a7ef9d,
    0x68db8bac710cb295, 0x53e2d6238da3c211, 0x431bde82d7b634da,
    0x6b5fca6af2bd215e, 0x55e63b88c230e77e, 0x44b82fa09b5a52cb,
    0x6df37f675ef6eadf, 0x57f5ff85e592557f, 0x465e6604b7a84465,
    0x709709a125da0709, 0x5a126e1a84ae6c07, 0x480ebe7b9d58566c,
    0x734aca5f6226f0ad, 0x5c3bd5191b525a24, 0x49c97747490eae83,
    0x760f253edb4ab0d2, 0x5e72843249088d75, 0x4b8ed0283a6d3df7,
    0x78e480405d7b9658, 0x60b6cd004ac94513, 0x4d5f0a66a23a9da9,
    0x7bcb43d769f762a8, 0x63090312bb2c4eed, 0x4f3a68dbc8f03f24,
    0x7ec3daf941806506, 0x65697bfa9acd1d9f, 0x51212ffbaf0a7e18,
    0x40e7599625a1fe7a, 0x67d88f56a29cca5d, 0x5313a5dee87d6eb0,
    0x42761e4bed31255a, 0x6a5696dfe1e83bc3, 0x5512124cb4b9c969,
    0x440e750a2a2e3aba, 0x6ce3ee76a9e3912a, 0x571cbec554b60dbb,
    0x45b0989ddd5e7163,
};

// floor(e * log10(2)), floor(e * log10(2) + log10(3/4)) and floor(e * log2(10))
// over the exponents a binary32 needs.
int floor_log10_pow2(int e) { return static_cast<int>((int64_t{e} * 661971961083) >> 41); }
int floor_log10_three_quarters_pow2(int e) {
    return static_cast<int>((int64_t{e} * 661971961083 - 274743187321) >> 41);
}
int floor_log2_pow10(int e) { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

// The upper 64 bits of g * cp, shifted right by 31 and rounded to odd.
uint32_t scaled_round_to_odd(uint64_t g, uint64_t cp) {
    const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(g) * cp) >> 64);
    return static_cast<uint32_t>((high >> 31) | (((high & 0xFFFFFFFF) + 0xFFFFFFFF) >> 32));
}

ShortestDecimal without_trailing_zeros(uint32_t digits, int exponent) {
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    return {digits, exponent};
}

// The shortest decimal of c * 2^q.
ShortestDecimal shortest_of(int q, uint32_t c) {
    const uint32_t excluded = c & 1;  // an odd value's interval excludes its bounds
    const uint64_t cb = uint64_t{c} << 2;
    const uint64_t cb_upper = cb + 2;
    uint64_t cb_lower;
    int k;
    if (c != (uint32_t{1} << 23) || q == -149) {
        cb_lower = cb - 2;
        k = floor_log10_pow2(q);
    } else {
        // At a power of two the gap below is half the gap above.
        cb_lower = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 33;
    const uint64_t g = kPow10Upper[k - kMinK] + 1;
    const uint32_t vb = scaled_round_to_odd(g, cb << h);
    const uint32_t vb_lower = scaled_round_to_odd(g, cb_lower << h);
    const uint32_t vb_upper = scaled_round_to_odd(g, cb_upper << h);
    const uint32_t s = vb >> 2;
    if (s >= 10) {
        // One digit fewer than s: the multiples of ten around it.
        const uint32_t sp10 = 10 * static_cast<uint32_t>((uint64_t{s} * 1717986919) >> 34);
        const uint32_t tp10 = sp10 + 10;
        const bool sp10_in = vb_lower + excluded <= sp10 << 2;
        const bool tp10_in = (tp10 << 2) + excluded <= vb_upper;
        if (sp10_in != tp10_in) return without_trailing_zeros(sp10_in ? sp10 : tp10, k);
    }
    const uint32_t t = s + 1;
    const bool s_in = vb_lower + excluded <= s << 2;
    const bool t_in = (t << 2) + excluded <= vb_upper;
    if (s_in != t_in) return without_trailing_zeros(s_in ? s : t, k);
    // Both (or, never, neither) in the interval: the nearer, a tie to even.
    const int64_t above_midpoint = int64_t{vb} - (int64_t{s + t} << 1);
    const bool take_s = above_midpoint < 0 || (above_midpoint == 0 && s % 2 == 0);
    return without_trailing_zeros(take_s ? s : t, k);
}

}  // namespace

ShortestDecimal shortest_decimal(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t fraction = bits & 0x7FFFFF;
    const int biased = static_cast<int>((bits >> 23) & 0xFF);
    if (biased != 0) return shortest_of(biased - 150, fraction | (uint32_t{1} << 23));
    if (fraction == 0) return {0, 0};
    return shortest_of(-149, fraction);
}

}  // namespace kel
