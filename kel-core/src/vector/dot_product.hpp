// vector/: the dot-product kernels that the retrieval operations score
// embeddings with. Includes nothing outside vector/ (scripts/check_layering.py).
//
// Dot products of 32-bit float vectors as the results define them: each
// product rounded to a float, then added to a float sum in index order,
// starting from negative zero, with no fused multiply-add. The batch forms
// compute several vectors' sums side by side for speed; every single sum
// still follows exactly that order, so each result is bit-identical to
// dot_in_order.
#pragma once

#include <cstddef>

namespace kel {

// The reference: sum over i = 0..n-1 of e[i] * q[i], in order, from -0.0.
inline float dot_in_order(const float* e, const float* q, size_t n) {
    float s = -0.0f;
    for (size_t i = 0; i < n; ++i) s += e[i] * q[i];
    return s;
}

// dot[j] = dot_in_order(rows[j], q, n) for every j < count.
void dot_in_order_batch(const float* const* rows, size_t count, const float* q, size_t n, float* dot);

// As above, and also squares[j] = dot_in_order(rows[j], rows[j], n).
void dot_and_squares_in_order_batch(const float* const* rows, size_t count, const float* q, size_t n, float* dot,
                                    float* squares);

// The same two without the vector-unit path, for machines that lack it and
// to check that path against.
void dot_in_order_batch_portable(const float* const* rows, size_t count, const float* q, size_t n, float* dot);
void dot_and_squares_in_order_batch_portable(const float* const* rows, size_t count, const float* q, size_t n,
                                             float* dot, float* squares);

}  // namespace kel
