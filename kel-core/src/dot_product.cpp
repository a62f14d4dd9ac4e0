#include "dot_product.hpp"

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
// Groups summed side by side: each lane's sum is one chain of dependent
// additions, so a single group waits on the adder's latency; two groups'
// chains fill the gaps.
constexpr size_t kGroupsTogether = 2;
constexpr size_t kGroupsAhead = 2 * kGroupsTogether;

// The eight floats from index i of the group's rows, as r[k] = element i + k
// of every row, row j in lane j. Each register is loaded as two halves (row
// j below, row j + 4 above), which leaves only four-by-four transposes
// within the halves.
KEL_AVX2 inline void load_transposed(const Group& g, size_t i, __m256 r[8]) {
    __m256 a[8];
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) {
        a[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(g.row[j] + i)), _mm_loadu_ps(g.row[j + 4] + i), 1);
        a[j + 4] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(g.row[j] + i + 4)),
                                        _mm_loadu_ps(g.row[j + 4] + i + 4), 1);
    }
#pragma GCC unroll 2
    for (size_t h = 0; h < 8; h += 4) {
        const __m256 t0 = _mm256_unpacklo_ps(a[h], a[h + 1]), t1 = _mm256_unpackhi_ps(a[h], a[h + 1]);
        const __m256 t2 = _mm256_unpacklo_ps(a[h + 2], a[h + 3]), t3 = _mm256_unpackhi_ps(a[h + 2], a[h + 3]);
        r[h] = _mm256_shuffle_ps(t0, t2, 0x44);
        r[h + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
        r[h + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
        r[h + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
}

// Separate multiply and add instructions (the target has no fused form
// enabled), one lane per row, eight indices per step in index order, for
// kGroups groups at once. The rows of later groups are fetched meanwhile:
// the sums are cheap next to waiting for memory.
template <bool kSquares, size_t kGroups>
KEL_AVX2 void avx2_groups(const Group* g, const Group* ahead, size_t ahead_count, const float* q, size_t n, float* d,
                          float* s) {
    __m256 dot[kGroups], sq[kGroups];
    for (size_t k = 0; k < kGroups; ++k) dot[k] = sq[k] = _mm256_set1_ps(-0.0f);
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        if (i % kFloatsPerLine == 0) {
            for (size_t a = 0; a < ahead_count; ++a)
#pragma GCC unroll 8
                for (size_t j = 0; j < kLanes; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead[a].row[j] + i), _MM_HINT_T0);
        }
#pragma GCC unroll 2
        for (size_t k = 0; k < kGroups; ++k) {
            __m256 r[kLanes];
            load_transposed(g[k], i, r);
#pragma GCC unroll 8
            for (size_t m = 0; m < kLanes; ++m) {
                dot[k] = _mm256_add_ps(dot[k], _mm256_mul_ps(r[m], _mm256_broadcast_ss(q + i + m)));
                if constexpr (kSquares) sq[k] = _mm256_add_ps(sq[k], _mm256_mul_ps(r[m], r[m]));
            }
        }
    }
    for (size_t k = 0; k < kGroups; ++k) {
        _mm256_storeu_ps(d + k * kLanes, dot[k]);
        _mm256_storeu_ps(s + k * kLanes, sq[k]);
    }
    // Leave the upper register halves clean: the compiler does not always do
    // it before the tail call, and dirty halves slow every later SSE
    // instruction in the process, the interpreter's included.
    _mm256_zeroupper();
    for (size_t k = 0; k < kGroups; ++k) finish_lanes<kSquares>(g[k], q, i, n, d + k * kLanes, s + k * kLanes);
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

template <bool kSquares>
void run_batch(bool vector_unit, const float* const* rows, size_t count, const float* q, size_t n, float* dot,
               float* squares) {
#if defined(__x86_64__)
    constexpr size_t kStep = kGroupsTogether * kLanes;
#else
    constexpr size_t kStep = kLanes;
#endif
    for (size_t start = 0; start < count; start += kStep) {
        const size_t step_count = count - start < kStep ? count - start : kStep;
        float d[kStep], s[kStep];
#if defined(__x86_64__)
        if (vector_unit) {
            Group g[kGroupsTogether], ahead[kGroupsTogether];
            for (size_t k = 0; k * kLanes < step_count; ++k) g[k] = group_at(rows, start + k * kLanes, count);
            size_t ahead_count = 0;
            for (size_t at = start + kGroupsAhead * kLanes; ahead_count < kGroupsTogether && at < count; at += kLanes)
                ahead[ahead_count++] = group_at(rows, at, count);
            if (step_count > kLanes)
                avx2_groups<kSquares, kGroupsTogether>(g, ahead, ahead_count, q, n, d, s);
            else
                avx2_groups<kSquares, 1>(g, ahead, ahead_count, q, n, d, s);
        } else {
            for (size_t k = 0; k * kLanes < step_count; ++k)
                portable_group<kSquares>(group_at(rows, start + k * kLanes, count), q, n, d + k * kLanes,
                                         s + k * kLanes);
        }
#else
        (void)vector_unit;
        portable_group<kSquares>(group_at(rows, start, count), q, n, d, s);
#endif
        for (size_t j = 0; j < step_count; ++j) {
            dot[start + j] = d[j];
            if constexpr (kSquares) squares[start + j] = s[j];
        }
    }
}

bool vector_unit_available() {
#if defined(__x86_64__)
    return has_avx2();
#else
    return false;
#endif
}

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
