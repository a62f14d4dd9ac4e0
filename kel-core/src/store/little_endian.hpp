// Fixed-width unsigned integers as the files and records keep them: low
// byte first, whatever the host's own order. On a little-endian host each is
// one load or store, not a loop of byte shifts.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace kel {

// Writes the low N bytes of `v` at `out`.
template <int N>
inline void store_little_endian(char* out, uint64_t v) {
    static_assert(N >= 1 && N <= 8);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &v, N);
    } else {
        for (int i = 0; i < N; ++i) out[i] = static_cast<char>(v >> (8 * i));
    }
}

// Appends the low N bytes of `v` to `out`.
template <int N>
inline void append_little_endian(std::string& out, uint64_t v) {
    char b[N];
    store_little_endian<N>(b, v);
    out.append(b, N);
}

// Reads N bytes at `in`.
template <int N>
inline uint64_t load_little_endian(const char* in) {
    static_assert(N >= 1 && N <= 8);
    uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, in, N);
    } else {
        for (int i = 0; i < N; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
    }
    return v;
}

}  // namespace kel
