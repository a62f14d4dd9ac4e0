#include "vector/embedding_sketch.hpp"

#include <cmath>
#include <limits>

#include "vector/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kel {
namespace {

constexpr int kMinExponent = -133;  // 256 exponents, so that a byte holds one
constexpr int kMaxExponent = 122;   // 127 * 2^122 exceeds every float
constexpr int kCodeLimit = 127;
constexpr int8_t kUnbounded = -128;
constexpr int kDigitLimit = 16383;  // 127 * 16383 * 768 < 2^31
constexpr size_t kExponentCodes = 8;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The smallest e in [lowest, highest] with m <= limit * 2^e, for m >= 0.
int exponent_for(double m, int limit, int lowest, int highest) {
    if (m == 0.0) return lowest;
    int x;
    std::frexp(m, &x);  // 2^(x-1) <= m < 2^x
    // limit * 2^e >= m first holds at e = x - bits(limit) or one above.
    const int bits = std::ilogb(static_cast<double>(limit)) + 1;
    int e = x - bits;
    if (m > std::ldexp(static_cast<double>(limit), e)) ++e;
    return e < lowest ? lowest : e > highest ? highest : e;
}

// Round half to even under the default rounding mode, for |x| < 2^51: the
// addition rounds away the fraction (the build never reassociates).
double nearest_integer(double x) {
    constexpr double kShift = 0x1.8p52;
    return (x + kShift) - kShift;
}

int32_t integer_dot_portable(const int8_t* c, const int16_t* d) {
    int32_t sum = 0;
    for (size_t i = 0; i < kSketchDims; ++i) sum += int32_t{c[i]} * int32_t{d[i]};
    return sum;
}

#if defined(__x86_64__)
#define KEL_AVX2 __attribute__((target("avx2")))

// The same sum, sixteen codes per step, widened to 16 bits and multiplied in
// pairs into 32-bit lanes: integers, so the order does not matter.
KEL_AVX2 inline __attribute__((always_inline)) int32_t integer_dot_avx2(const int8_t* c, const int16_t* d) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    for (size_t i = 0; i < kSketchDims; i += 32) {
        const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
        const __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
        const __m256i d0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(d + i));
        const __m256i d1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(d + i + 16));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(c0, d0));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(c1, d1));
    }
    const __m256i acc = _mm256_add_epi32(acc0, acc1);
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}
#endif

int exponent_byte(const EmbeddingSketch& sketch) {
    int b = 0;
    for (size_t i = 0; i < kExponentCodes; ++i) b |= (sketch[i] & 1) << i;
    return b;
}

}  // namespace

namespace {

// max |e[i]|, and whether every e[i] is finite.
struct Extent {
    float largest = 0.0f;
    bool finite = true;
};

Extent extent_portable(const float* e) {
    Extent x;
    for (size_t i = 0; i < kSketchDims; ++i) {
        x.finite &= std::isfinite(e[i]);
        const float a = std::fabs(e[i]);
        x.largest = a > x.largest ? a : x.largest;
    }
    return x;
}

// codes[i] = the nearest integer to e[i] * inverse_scale (exact in a double).
void codes_portable(const float* e, double inverse_scale, int8_t* codes) {
    for (size_t i = 0; i < kSketchDims; ++i) {
        codes[i] = static_cast<int8_t>(nearest_integer(static_cast<double>(e[i]) * inverse_scale));
    }
}

#if defined(__x86_64__)
KEL_AVX2 Extent extent_avx2(const float* e) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 largest_float = _mm256_set1_ps(std::numeric_limits<float>::max());
    __m256 largest = _mm256_setzero_ps();
    __m256 finite = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    for (size_t i = 0; i < kSketchDims; i += 8) {
        const __m256 a = _mm256_and_ps(_mm256_loadu_ps(e + i), magnitude);
        finite = _mm256_and_ps(finite, _mm256_cmp_ps(a, largest_float, _CMP_LE_OQ));  // false for NaN
        largest = _mm256_max_ps(largest, a);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, largest);
    Extent x;
    x.finite = _mm256_movemask_ps(finite) == 0xFF;
    _mm256_zeroupper();
    for (const float l : lanes) x.largest = l > x.largest ? l : x.largest;
    return x;
}

// The same codes from floats: scaling a float by a power of two that is a
// float is exact unless the result is subnormal, and then it is below 2^-126
// and its nearest integer is 0 either way.
KEL_AVX2 void codes_avx2(const float* e, float inverse_scale, int8_t* codes) {
    const __m256 factor = _mm256_set1_ps(inverse_scale);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    for (size_t i = 0; i < kSketchDims; i += 32) {
        __m256i v[4];
        for (size_t k = 0; k < 4; ++k) {
            const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(e + i + 8 * k), factor);
            v[k] = _mm256_cvtps_epi32(_mm256_round_ps(x, kNearest));
        }
        const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + i), _mm256_permutevar8x32_epi32(packed, order));
    }
    _mm256_zeroupper();
}
#endif

}  // namespace

void sketch_embedding(const float* e, EmbeddingSketch& out) {
#if defined(__x86_64__)
    const bool vector_unit = cpu_has_avx2();
    const Extent extent = vector_unit ? extent_avx2(e) : extent_portable(e);
#else
    const Extent extent = extent_portable(e);
#endif
    if (!extent.finite) {
        out.fill(0);
        out[0] = kUnbounded;
        return;
    }
    const int exponent = exponent_for(extent.largest, kCodeLimit, kMinExponent, kMaxExponent);
    const double inverse_scale = std::ldexp(1.0, -exponent);  // a normal double
#if defined(__x86_64__)
    // 2^-exponent is a float down to exponent -127.
    if (vector_unit && exponent >= -127) {
        codes_avx2(e, static_cast<float>(inverse_scale), out.data());
    } else {
        codes_portable(e, inverse_scale, out.data());
    }
#else
    codes_portable(e, inverse_scale, out.data());
#endif
    const int b = exponent - kMinExponent;
    for (size_t i = 0; i < kExponentCodes; ++i) {
        if ((out[i] & 1) == ((b >> i) & 1)) continue;
        // The nearest integer of the other parity, within 1 of x.
        const double x = static_cast<double>(e[i]) * inverse_scale;
        int c = out[i] + (x >= out[i] ? 1 : -1);
        if (c > kCodeLimit) c -= 2;
        if (c < -kCodeLimit) c += 2;
        out[i] = static_cast<int8_t>(c);
    }
}

SketchBound::SketchBound(const float* q) {
    double l1 = 0.0, l1_head = 0.0, m = 0.0;
    for (size_t i = 0; i < kSketchDims; ++i) {
        if (!std::isfinite(q[i])) return;
        const double a = std::fabs(static_cast<double>(q[i]));
        l1 += a;
        if (i < kExponentCodes) l1_head += a;
        m = a > m ? a : m;
    }
    usable_ = true;

    // Far below any float: |q[i]| / t stays exact in a double.
    const int f = exponent_for(m, kDigitLimit, -200, 200);
    const double t = std::ldexp(1.0, f);
    const double inverse_t = std::ldexp(1.0, -f);
    for (size_t i = 0; i < kSketchDims; ++i) {
        digits_[i] = static_cast<int16_t>(nearest_integer(static_cast<double>(q[i]) * inverse_t));
    }

    // Sums of 768 doubles err by less than 2^-43 of themselves.
    constexpr double kUp = 1.0 + 0x1p-40;
    l1 *= kUp;
    l1_head *= kUp;
    const double u = 0x1p-24;
    const double g = kSketchDims * u / (1.0 - kSketchDims * u) * kUp;
    const double underflow = kSketchDims * 0x1p-149;
    const double quantised = (kCodeLimit * double(kSketchDims) / 2) * t;  // 48768 * t
    const double r = (l1 + l1_head) / 2;
    const double q_abs = kCodeLimit * l1 + r;
    const double margin = 0x1p-48 * (q_abs + quantised);
    const double fixed = quantised + r + g * q_abs;
    // s and underflow / s step by exact factors of two.
    double s = std::ldexp(1.0, kMinExponent), underflow_over_s = underflow / s;
    for (int b = 0; b < 256; ++b, s *= 2, underflow_over_s /= 2) {
        scale_[b] = s * t;
        const bool overflow_free = s * q_abs * (1.0 + 2 * g) + 1.0 <= 0x1p127;
        const double k = (fixed + underflow_over_s) * kUp + margin;
        offset_[b] = overflow_free ? s * k : kInfinity;
    }
}

namespace {

// The bound of each sketch, `dot` giving the integer sum A. Sketches are
// fetched a few ahead: the bounds are cheap next to waiting for memory.
template <class IntegerDot>
inline __attribute__((always_inline)) void bound_each(const EmbeddingSketch* const* sketches, size_t count,
                                                      const int16_t* digits, const double* scale,
                                                      const double* offset, double* upper, IntegerDot dot) {
    constexpr size_t kAhead = 4;
    constexpr size_t kLine = 64;
    for (size_t j = 0; j < count; ++j) {
        if (j + kAhead < count) {
            const char* later = reinterpret_cast<const char*>(sketches[j + kAhead]->data());
            for (size_t at = 0; at < kSketchDims; at += kLine) __builtin_prefetch(later + at);
        }
        const EmbeddingSketch& sketch = *sketches[j];
        if (sketch[0] == kUnbounded) {
            upper[j] = kInfinity;
            continue;
        }
        const int b = exponent_byte(sketch);
        upper[j] = scale[b] * dot(sketch.data(), digits) + offset[b];
    }
}

#if defined(__x86_64__)
KEL_AVX2 void bound_each_avx2(const EmbeddingSketch* const* sketches, size_t count, const int16_t* digits,
                              const double* scale, const double* offset, double* upper) {
    bound_each(sketches, count, digits, scale, offset, upper, integer_dot_avx2);
    _mm256_zeroupper();  // see dot_product.cpp
}
#endif

}  // namespace

void SketchBound::upper_bounds(const EmbeddingSketch* const* sketches, size_t count, double* upper) const {
#if defined(__x86_64__)
    if (cpu_has_avx2()) {
        bound_each_avx2(sketches, count, digits_.data(), scale_.data(), offset_.data(), upper);
        return;
    }
#endif
    bound_each(sketches, count, digits_.data(), scale_.data(), offset_.data(), upper, integer_dot_portable);
}

}  // namespace kel
