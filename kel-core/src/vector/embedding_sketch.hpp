// A compact sketch of a 768-float embedding and, from it, a proven upper
// bound of the embedding's exact dot product with a query: the in-order
// float32 sum of dot_in_order (dot_product.hpp), bit for bit as a full scan
// computes it. A ranking may skip the exact sum of any embedding whose bound
// is below a score it already holds: that embedding's exact score is below
// it too.
//
// The sketch: 768 bytes, a quarter of the embedding's 3072.
//   c[i] = an int8 code in [-127, 127], s = 2^E a power of two, and
//   e[i] = s*c[i] + r[i] with |r[i]| <= s/2 (c[i] the nearest integer to
//   e[i]/s) for i >= 8, and |r[i]| <= s for i < 8: the low bits of c[0..7]
//   carry the byte E - kMinExponent, so those eight codes are the nearest
//   integer of the required parity. E is the smallest exponent in
//   [kMinExponent, kMaxExponent] with max|e[i]| <= 127*s. An embedding with
//   a non-finite value gets c[0] = -128, a code never used otherwise: it has
//   no bound and is always scored exactly.
//
// The query, prepared once per call: t = 2^F, d[i] = the nearest integer to
// q[i]/t, |d[i]| <= 16383, so q[i] = t*d[i] + p[i] with |p[i]| <= t/2. The
// integer A = sum c[i]*d[i] is computed exactly (|A| <= 127*16383*768 < 2^31).
//
// The bound. With real (unrounded) arithmetic, D = sum e[i]*q[i]:
//   D = s*sum c[i]*q[i] + sum r[i]*q[i]
//     = s*(t*A + sum c[i]*p[i]) + sum r[i]*q[i]
//  |sum c[i]*p[i]| <= 127*768*t/2 = 48768*t
//  |sum r[i]*q[i]| <= s*R, R = (sum |q[i]| + sum_{i<8} |q[i]|) / 2
// so D <= s*(t*A + 48768*t + R). The exact score F is the rounded sum of
// rounded products, 768 roundings deep along each term:
//   |F - D| <= g*T + 768*2^-149, g = 768u/(1 - 768u), u = 2^-24,
//   T = sum |e[i]*q[i]| <= s*Q, Q = 127*sum |q[i]| + R,
// where 768*2^-149 covers products that underflow (additions of subnormals
// are exact). That holds when nothing overflows, which is certain when
// s*Q*(1 + g) + 1 <= 2^127: every product and partial sum is then at most
// about T. So
//   F <= s*(t*A + K),  K = 48768*t + R + g*Q + 768*2^-149/s,
// and the bound is written U = M[b]*A + N[b] with M = s*t (a power of two,
// so M*A is exact) and N = s*K, tabulated per exponent byte b. K is rounded
// up (relative 2^-40) and carries 2^-48*(Q + 48768*t) more, which covers
// the rounding of the double additions that form K and U: every term is
// at most that large. An exponent whose s fails the overflow condition gets
// N = +infinity.
//
// Not covered, so never bounded: a query with a non-finite value (no
// bounds at all) and an embedding with one (its sketch says so). Both are
// scored exactly; so is everything when the arithmetic might overflow.
//
// Why a skipped embedding cannot enter a top-k answer: it is skipped only
// when U < tau, where tau is the exact score (a number, not NaN) of k
// embeddings already scored. Then F <= U < tau: at least k scored
// embeddings rank strictly above it, whatever its slot, so it is not among
// the first k of the stable best-first order, in which NaN ranks last and
// equal scores keep slot order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kel {

inline constexpr size_t kSketchDims = 768;
using EmbeddingSketch = std::array<int8_t, kSketchDims>;

// Writes the sketch of the 768 floats at `e`.
void sketch_embedding(const float* e, EmbeddingSketch& out);

// A query prepared for bounding the scores of sketched embeddings.
class SketchBound {
public:
    // `q`: 768 floats, read only here.
    explicit SketchBound(const float* q);

    // False when the query has a non-finite value: then nothing is bounded.
    bool usable() const { return usable_; }

    // upper[j] >= the exact score of the embedding sketched at sketches[j];
    // +infinity where no bound holds. Call only when usable().
    void upper_bounds(const EmbeddingSketch* const* sketches, size_t count, double* upper) const;

private:
    alignas(32) std::array<int16_t, kSketchDims> digits_{};
    std::array<double, 256> scale_{};   // M[b] = s*t
    std::array<double, 256> offset_{};  // N[b] = s*K, +infinity when untrusted
    bool usable_ = false;
};

}  // namespace kel
