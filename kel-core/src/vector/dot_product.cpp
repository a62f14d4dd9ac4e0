#include "vector/dot_product.hpp"

#include "vector/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kel {
namespace {

// Rows are taken eight at a time, one per lane; a short last group repeats its
// last row in the spare lanes and drops their results.
constexpr size_t kLanes = 8;

struct Group {
    const float* row[kLanes];
    size_t count;
};

Group group_at(const float* const* rows, size_t start, size_t count) {
    Group g{};
    g.count = count - start < kLanes ? count - start : kLanes;
    for (size_t j = 0; j < kLanes; ++j) g.row[j] = rows[start + (j < g.count ? j : g.count - 1)];
    return g;
}

// Continues each lane's sums in order from index `from` to `n`.
template <bool kSquares>
void finish_lanes(const Group& g, const float* q, size_t from, size_t n, float* d, float* s) {
    for (size_t i = from; i < n; ++i) {
        for (size_t j = 0; j < kLanes; ++j) {
            const float e = g.row[j][i];
            d[j] += e * q[i];
            if constexpr (kSquares) s[j] += e * e;
        }
    }
}

template <bool kSquares>
void portable_group(const Group& g, const float* q, size_t n, float* d, float* s) {
    for (size_t j = 0; j < kLanes; ++j) d[j] = s[j] = -0.0f;
    finish_lanes<kSquares>(g, q, 0, n, d, s);
}

#if defined(__x86_64__)
#define KEL_AVX2 __attribute__((target("avx2")))

constexpr size_t kFloatsPerLine = 64 / sizeof(float);
constexpr size_t kGroupsAhead = 2;

// After the call r[k] holds element k of the eight input rows, row j in lane j.
KEL_AVX2 inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Separate multiply and add instructions (the target has no fused form
// enabled), one lane per row, eight indices per step in index order. The
// rows of a later group are fetched meanwhile: the sums are cheap next to
// waiting for memory.
template <bool kSquares>
KEL_AVX2 void avx2_group(const Group& g, const Group& ahead, const float* q, size_t n, float* d, float* s) {
    __m256 dot = _mm256_set1_ps(-0.0f);
    __m256 sq = _mm256_set1_ps(-0.0f);
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        __m256 r[kLanes];
        if (i % kFloatsPerLine == 0) {
#pragma GCC unroll 8
            for (size_t j = 0; j < kLanes; ++j) _mm_prefetch(reinterpret_cast<const char*>(ahead.row[j] + i), _MM_HINT_T0);
        }
#pragma GCC unroll 8
        for (size_t j = 0; j < kLanes; ++j) r[j] = _mm256_loadu_ps(g.row[j] + i);
        transpose8(r);
#pragma GCC unroll 8
        for (size_t k = 0; k < kLanes; ++k) {
            dot = _mm256_add_ps(dot, _mm256_mul_ps(r[k], _mm256_broadcast_ss(q + i + k)));
            if constexpr (kSquares) sq = _mm256_add_ps(sq, _mm256_mul_ps(r[k], r[k]));
        }
    }
    _mm256_storeu_ps(d, dot);
    _mm256_storeu_ps(s, sq);
    // Leave the upper register halves clean: the compiler does not always do
    // it before the tail call, and dirty halves slow every later SSE
    // instruction in the process, the interpreter's included.
    _mm256_zeroupper();
    finish_lanes<kSquares>(g, q, i, n, d, s);
}

#endif

template <bool kSquares>
void run_batch(bool vector_unit, const float* const* rows, size_t count, const float* q, size_t n, float* dot,
               float* squares) {
    for (size_t start = 0; start < count; start += kLanes) {
        const Group g = group_at(rows, start, count);
        float d[kLanes], s[kLanes];
#if defined(__x86_64__)
        if (vector_unit) {
            const size_t ahead = start + kGroupsAhead * kLanes;
            avx2_group<kSquares>(g, ahead < count ? group_at(rows, ahead, count) : g, q, n, d, s);
        } else {
            portable_group<kSquares>(g, q, n, d, s);
        }
#else
        (void)vector_unit;
        portable_group<kSquares>(g, q, n, d, s);
#endif
        for (size_t j = 0; j < g.count; ++j) {
            dot[start + j] = d[j];
            if constexpr (kSquares) squares[start + j] = s[j];
        }
    }
}

bool vector_unit_available() { return cpu_has_avx2(); }

}  // namespace

void dot_in_order_batch(const float* const* rows, size_t count, const float* q, size_t n, float* dot) {
    run_batch<false>(vector_unit_available(), rows, count, q, n, dot, nullptr);
}

void dot_and_squares_in_order_batch(const float* const* rows, size_t count, const float* q, size_t n, float* dot,
                                    float* squares) {
    run_batch<true>(vector_unit_available(), rows, count, q, n, dot, squares);
}

void dot_in_order_batch_portable(const float* const* rows, size_t count, const float* q, size_t n, float* dot) {
    run_batch<false>(false, rows, count, q, n, dot, nullptr);
}

void dot_and_squares_in_order_batch_portable(const float* const* rows, size_t count, const float* q, size_t n,
                                             float* dot, float* squares) {
    run_batch<true>(false, rows, count, q, n, dot, squares);
}

}  // namespace kel
