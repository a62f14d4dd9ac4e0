#include "shortest_float.hpp"

#include <array>
#include <bit>

namespace kel {
namespace {

using u128 = unsigned __int128;

// 5^55 is the largest power of five below 2^128.
constexpr int kMaxPow5 = 55;
constexpr auto kPow5 = [] {
    std::array<u128, kMaxPow5 + 1> t{};
    t[0] = 1;
    for (int i = 1; i <= kMaxPow5; ++i) t[i] = t[i - 1] * 5;
    return t;
}();

// m < 2^26 times 5^43 < 2^100 still fits in 128 bits.
constexpr int kMaxPow5Within128Bits = 43;

struct Scaled {
    uint64_t value;
    bool exact;
};

// floor(m * 2^a * 5^b) exactly, with whether nothing was cut off. The
// callers' ranges keep every intermediate within 192 bits and the result
// within 64, and never have both a < 0 and b < 0.
// Inlined: the three calls below share their branches and table reads.
[[gnu::always_inline]] inline Scaled scale(uint64_t m, int a, int b) {
    if (b < 0) {
        const u128 num = static_cast<u128>(m) << a;
        const u128 den = kPow5[-b];
        return {static_cast<uint64_t>(num / den), num % den == 0};
    }
    if (b <= kMaxPow5Within128Bits && a > -128) {
        const u128 product = static_cast<u128>(m) * kPow5[b];
        if (a >= 0) return {static_cast<uint64_t>(product << a), true};
        const u128 below = product & ((u128{1} << -a) - 1);
        return {static_cast<uint64_t>(product >> -a), below == 0};
    }
    // m * 5^b as three 64-bit words, low first.
    const u128 p = kPow5[b];
    const u128 low = static_cast<u128>(m) * static_cast<uint64_t>(p);
    const u128 high = static_cast<u128>(m) * static_cast<uint64_t>(p >> 64);
    const u128 mid = (low >> 64) + static_cast<uint64_t>(high);
    uint64_t w[3] = {static_cast<uint64_t>(low), static_cast<uint64_t>(mid),
                     static_cast<uint64_t>(high >> 64) + static_cast<uint64_t>(mid >> 64)};
    if (a >= 0) return {w[0] << a, true};
    const int s = -a;
    const int word = s / 64, bit = s % 64;
    bool exact = true;
    for (int i = 0; i < word; ++i) exact = exact && w[i] == 0;
    if (bit != 0) exact = exact && (w[word] & ((uint64_t{1} << bit) - 1)) == 0;
    uint64_t v = w[word] >> bit;
    if (bit != 0 && word + 1 < 3) v |= w[word + 1] << (64 - bit);
    return {v, exact};
}

}  // namespace

ShortestDecimal shortest_decimal(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint32_t fraction = bits & 0x7FFFFF;
    const uint32_t biased = (bits >> 23) & 0xFF;
    if (biased == 0 && fraction == 0) return {0, 0};

    // The value is mv * 2^e2; the midpoints to its neighbours are mp and mm
    // on the same scale (the one below is nearer at a power of two).
    const uint64_t m = biased == 0 ? fraction : fraction | (uint32_t{1} << 23);
    const int e2 = (biased == 0 ? 1 : static_cast<int>(biased)) - 127 - 23 - 2;
    const bool accept_bounds = m % 2 == 0;  // a midpoint reads back as the even neighbour
    const uint64_t mv = 4 * m;
    const uint64_t mp = mv + 2;
    const uint64_t mm = mv - 1 - (fraction != 0 || biased <= 1 ? 1 : 0);

    // Ten or eleven digits: more than the nine a binary32 ever needs, and the
    // interval spans more than ten units, so at least one digit is always
    // removed below and rounds the result. floor(log10(2^x)) is
    // (x * 78913) >> 18 over this range.
    const int log2_floor = e2 + 2 + static_cast<int>(std::bit_width(m)) - 1;
    int q = ((log2_floor * 78913) >> 18) - 9;
    if (q < -kMaxPow5) q = -kMaxPow5;
    const auto [vr0, vr_exact] = scale(mv, e2 - q, -q);
    const auto [vp0, vp_exact] = scale(mp, e2 - q, -q);
    const auto [vm0, vm_exact] = scale(mm, e2 - q, -q);
    uint64_t vr = vr0, vp = vp0, vm = vm0;
    if (!accept_bounds && vp_exact) --vp;  // the upper midpoint itself reads back as the neighbour
    bool vm_trailing_zeros = accept_bounds && vm_exact;
    bool vr_trailing_zeros = vr_exact;
    uint64_t last_removed = 0;
    int removed = 0;
    // Two digits at a time while that keeps a candidate, when no removed
    // digit needs to be told apart from zero.
    if (!vm_trailing_zeros && !vr_trailing_zeros) {
        while (vp / 100 > vm / 100) {
            last_removed = vr % 100 / 10;
            vr /= 100;
            vp /= 100;
            vm /= 100;
            removed += 2;
        }
    }
    while (vp / 10 > vm / 10) {
        vm_trailing_zeros = vm_trailing_zeros && vm % 10 == 0;
        vr_trailing_zeros = vr_trailing_zeros && last_removed == 0;
        last_removed = vr % 10;
        vr /= 10;
        vp /= 10;
        vm /= 10;
        ++removed;
    }
    if (vm_trailing_zeros) {
        while (vm % 10 == 0) {
            vr_trailing_zeros = vr_trailing_zeros && last_removed == 0;
            last_removed = vr % 10;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
    }
    if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;  // a tie rounds to even
    const bool round_up = (vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5;
    uint64_t digits = vr + (round_up ? 1 : 0);
    int exponent = q + removed;
    while (digits != 0 && digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    return {static_cast<uint32_t>(digits), exponent};
}

}  // namespace kel
