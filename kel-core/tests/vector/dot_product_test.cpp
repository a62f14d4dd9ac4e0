/*
 * Checks that the dot-product kernels add products in index order starting from negative zero, and
 * that each batch kernel, plain or portable, gives every row the plain loop's bits, with any two
 * NaNs counted equal. Inputs come from awkward_values, which mixes randomly scaled values with
 * special ones. The two thin adapters give the dot-only kernels the shared Batch signature, so all
 * four kernels run from one table.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "vector/dot_product.hpp"

using namespace kel;

namespace {

// Values that expose any change of order or rounding: wide magnitudes,
// cancellation, denormals, signed zeros and the non-finite values.
std::vector<float> awkward_values(std::mt19937& rng, size_t n) {
    constexpr float kSpecial[] = {0.0f,
                                  -0.0f,
                                  std::numeric_limits<float>::denorm_min(),
                                  -std::numeric_limits<float>::min(),
                                  std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN(),
                                  1e8f,
                                  -1e8f};
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<float> v(n);
    for (float& x : v) {
        const int p = pick(rng);
        // About 3 draws in 100 take a special value. pick(rng) % 10 maps 0..99 evenly onto the ten
        // entries. The rest are a mantissa in [-1, 1) scaled by a power of two from 2^-30 to 2^30.
        x = p < 3 ? kSpecial[pick(rng) % 10] : std::ldexp(mantissa(rng), exponent(rng));
    }
    return v;
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Bit-identical, except that any two NaNs count as the same: which NaN an
// addition of two NaNs propagates depends on operand order in the
// instruction, and no result can tell NaNs apart.
::testing::AssertionResult same_float(float got, float want) {
    // The NaN test comes first because two NaNs with different payloads have different bits.
    if ((std::isnan(got) && std::isnan(want)) || bits(got) == bits(want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::hexfloat << got << " != " << want;
}

using Batch = void (*)(const float* const*, size_t, const float*, size_t, float*, float*);

// The squares output is ignored so that this kernel fits the Batch table.
void dots_only(const float* const* rows, size_t count, const float* q, size_t n, float* dot, float*) {
    dot_in_order_batch(rows, count, q, n, dot);
}
void dots_only_portable(const float* const* rows, size_t count, const float* q, size_t n, float* dot, float*) {
    dot_in_order_batch_portable(rows, count, q, n, dot);
}

}  // namespace

TEST(DotProduct, SumsInIndexOrderFromNegativeZero) {
    // Reordering would give 1.0: 1e8 + 1 rounds back to 1e8 in 32 bits.
    const float e[] = {1e8f, 1.0f, -1e8f};
    const float q[] = {1.0f, 1.0f, 1.0f};
    // In order: -0 + 1e8 = 1e8, then 1e8 + 1 rounds back to 1e8, then 1e8 - 1e8 = +0. So the
    // expected result is +0, not 1.
    EXPECT_EQ(bits(dot_in_order(e, q, 3)), bits(0.0f));
    // Only negative-zero products: the sum keeps its starting sign.
    const float z[] = {-0.0f, 0.0f};
    const float one[] = {1.0f, -1.0f};
    // Both products are -0 (-0 * 1 and 0 * -1), and -0 + -0 stays -0. A sum started from +0 would
    // end at +0.
    EXPECT_EQ(bits(dot_in_order(z, one, 2)), bits(-0.0f));
    // With zero length no products are added, so the result is the starting value itself.
    EXPECT_EQ(bits(dot_in_order(z, one, 0)), bits(-0.0f));
}

TEST(DotProduct, BatchesAreBitIdenticalToThePlainLoop) {
    std::mt19937 rng(20240611);
    const struct {
        const char* name;
        Batch batch;
        bool squares;
    } kernels[] = {
        {"dot", dots_only, false},
        {"dot portable", dots_only_portable, false},
        {"dot+squares", dot_and_squares_in_order_batch, true},
        {"dot+squares portable", dot_and_squares_in_order_batch_portable, true},
    };
    // The sizes cover zero length, one element, and values just below, at and above 8 and 16.
    for (const size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{768}}) {
        for (const size_t count : {size_t{1}, size_t{5}, size_t{8}, size_t{9}, size_t{17}, size_t{40}}) {
            std::vector<std::vector<float>> data;
            std::vector<const float*> rows;
            for (size_t j = 0; j < count; ++j) data.push_back(awkward_values(rng, n));
            for (const auto& r : data) rows.push_back(r.data());
            const std::vector<float> q = awkward_values(rng, n);
            for (const auto& k : kernels) {
                // Outputs are pre-filled with 42 so that a slot the kernel never writes shows up
                // as a mismatch.
                std::vector<float> dot(count, 42.0f), squares(count, 42.0f);
                k.batch(rows.data(), count, q.data(), n, dot.data(), squares.data());
                for (size_t j = 0; j < count; ++j) {
                    EXPECT_TRUE(same_float(dot[j], dot_in_order(rows[j], q.data(), n)))
                        << k.name << " n=" << n << " count=" << count << " row " << j;
                    if (k.squares) {
                        // The squares output is checked against the row's dot product with itself,
                        // summed in the same order.
                        EXPECT_TRUE(same_float(squares[j], dot_in_order(rows[j], rows[j], n)))
                            << k.name << " n=" << n << " count=" << count << " row " << j;
                    }
                }
            }
        }
    }
}

TEST(DotProduct, EmptyBatchWritesNothing) {
    float out = 42.0f;
    const float q = 1.0f;
    // Null rows with a zero count must not be read, and the output must not be written.
    dot_in_order_batch(nullptr, 0, &q, 1, &out);
    EXPECT_EQ(out, 42.0f);
}
