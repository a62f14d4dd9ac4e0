#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vector/dot_product.hpp"
#include "vector/embedding_sketch.hpp"

using namespace kel;

namespace {

constexpr size_t kDims = kSketchDims;
constexpr float kInf = std::numeric_limits<float>::infinity();
using Vector = std::vector<float>;
using Family = std::function<Vector(std::mt19937&)>;

Vector filled(std::mt19937& rng, float scale) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Vector v(kDims);
    for (float& x : v) x = normal(rng) * scale;
    return v;
}

// Vectors whose bound is tight or loose in different ways: ordinary ones,
// magnitudes far apart within one vector, subnormals only, huge values
// whose products overflow, exact small integers (nothing left over by the
// sketch), one large value among zeros, signed zeros.
const std::vector<std::pair<std::string, Family>>& families() {
    static const std::vector<std::pair<std::string, Family>> all = {
        {"normal", [](std::mt19937& r) { return filled(r, 1.0f); }},
        {"unit scale", [](std::mt19937& r) { return filled(r, 0.036f); }},
        {"wide magnitudes",
         [](std::mt19937& r) {
             Vector v = filled(r, 1.0f);
             std::uniform_int_distribution<int> exponent(-60, 60);
             for (float& x : v) x = std::ldexp(x, exponent(r));
             return v;
         }},
        {"subnormal",
         [](std::mt19937& r) {
             Vector v(kDims);
             std::uniform_int_distribution<int> m(-300, 300);
             for (float& x : v) x = m(r) * std::numeric_limits<float>::denorm_min();
             return v;
         }},
        {"near the largest float", [](std::mt19937& r) { return filled(r, 1e37f); }},
        {"tiny normal", [](std::mt19937& r) { return filled(r, 1e-30f); }},
        {"integers",
         [](std::mt19937& r) {
             Vector v(kDims);
             std::uniform_int_distribution<int> m(-127, 127);
             for (float& x : v) x = static_cast<float>(m(r));
             return v;
         }},
        {"one spike",
         [](std::mt19937& r) {
             Vector v(kDims, 0.0f);
             v[r() % kDims] = std::ldexp(1.0f, static_cast<int>(r() % 40) - 20);
             return v;
         }},
        {"signed zeros",
         [](std::mt19937& r) {
             Vector v(kDims);
             for (float& x : v) x = (r() & 1) ? -0.0f : 0.0f;
             return v;
         }},
    };
    return all;
}

double bound_of(const SketchBound& bound, const Vector& e) {
    EmbeddingSketch sketch;
    sketch_embedding(e.data(), sketch);
    const EmbeddingSketch* one = &sketch;
    double upper;
    bound.upper_bounds(&one, 1, &upper);
    return upper;
}

// Each sketch residual pushed to the same side as the query, as far as a
// nearest-integer code allows: the case the bound's residual term is for.
Vector aligned_against(std::mt19937& rng, const Vector& q) {
    Vector e(kDims);
    std::uniform_int_distribution<int> code(-120, 120);
    for (size_t i = 0; i < kDims; ++i) {
        const float push = q[i] > 0 ? 0.4999f : -0.4999f;
        e[i] = (static_cast<float>(code(rng)) + push) * 0.03125f;
    }
    e[0] = 127 * 0.03125f;  // fixes the scale at 2^-5
    return e;
}

}  // namespace

TEST(EmbeddingSketch, BoundIsNeverBelowTheExactScore) {
    std::mt19937 rng(5);
    size_t finite_bounds = 0;
    for (const auto& [query_name, query_family] : families()) {
        for (const auto& [row_name, row_family] : families()) {
            for (int trial = 0; trial < 20; ++trial) {
                const Vector q = query_family(rng);
                const SketchBound bound(q.data());
                ASSERT_TRUE(bound.usable());
                for (const Vector& e : {row_family(rng), aligned_against(rng, q)}) {
                    const float exact = dot_in_order(e.data(), q.data(), kDims);
                    const double upper = bound_of(bound, e);
                    ASSERT_FALSE(std::isnan(upper));
                    // A NaN or infinite exact score is only allowed under an
                    // infinite bound: the embedding is then scored exactly.
                    if (!std::isfinite(exact)) {
                        ASSERT_EQ(upper, kInf) << query_name << " x " << row_name;
                    } else {
                        ASSERT_GE(upper, exact) << query_name << " x " << row_name << " trial " << trial;
                    }
                    finite_bounds += std::isfinite(upper);
                }
            }
        }
    }
    EXPECT_GT(finite_bounds, 0u);
}

// The bound is worth having: on ordinary vectors it sits within a sketch
// step (at most 2 * max|e| / 127) times sum |q| of the score, far below the
// spread of the scores.
TEST(EmbeddingSketch, BoundIsCloseOnOrdinaryVectors) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 200; ++trial) {
        const Vector q = filled(rng, 1.0f), e = filled(rng, 1.0f);
        double q_l1 = 0, e_max = 0;
        for (size_t i = 0; i < kDims; ++i) {
            q_l1 += std::fabs(q[i]);
            e_max = std::max(e_max, double(std::fabs(e[i])));
        }
        const double gap = bound_of(SketchBound(q.data()), e) - dot_in_order(e.data(), q.data(), kDims);
        EXPECT_GE(gap, 0.0);
        EXPECT_LT(gap, 2 * e_max * q_l1 / 127) << "trial " << trial;
    }
}

// The layout the bound relies on: s = 2^(b - 133) with b in the low bits of
// the first eight codes, max |e| <= 127 s, and each code within half a step
// of e[i] / s (a whole step for the first eight).
TEST(EmbeddingSketch, CodesStayWithinTheirStep) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const Vector e = families()[trial % families().size()].second(rng);
        EmbeddingSketch sketch;
        sketch_embedding(e.data(), sketch);
        int b = 0;
        for (int i = 0; i < 8; ++i) b |= (sketch[i] & 1) << i;
        const double s = std::ldexp(1.0, b - 133);
        for (size_t i = 0; i < kDims; ++i) {
            ASSERT_GE(sketch[i], -127);
            ASSERT_LE(std::fabs(double(e[i])), 127 * s);
            ASSERT_LE(std::fabs(double(e[i]) - s * sketch[i]), i < 8 ? s : s / 2) << "trial " << trial << " i " << i;
        }
        // And s is the smallest such power of two, unless at the floor.
        if (b > 0) {
            float largest = 0;
            for (const float x : e) largest = std::max(largest, std::fabs(x));
            EXPECT_GT(double(largest), 127 * s / 2) << "trial " << trial;
        }
    }
}

TEST(EmbeddingSketch, NonFiniteValuesGiveNoBound) {
    std::mt19937 rng(3);
    for (const float bad : {kInf, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
        Vector e = filled(rng, 1.0f), q = filled(rng, 1.0f);
        e[100] = bad;
        EXPECT_EQ(bound_of(SketchBound(q.data()), e), kInf);
        q[767] = bad;
        EXPECT_FALSE(SketchBound(q.data()).usable());
    }
}

// Bounds computed for many sketches at once are each one's own.
TEST(EmbeddingSketch, ManyAtOnceMatchOneAtATime) {
    std::mt19937 rng(11);
    const Vector q = filled(rng, 2.0f);
    const SketchBound bound(q.data());
    std::vector<EmbeddingSketch> sketches(37);
    std::vector<const EmbeddingSketch*> pointers;
    std::vector<double> want;
    for (auto& s : sketches) {
        const Vector e = families()[rng() % families().size()].second(rng);
        sketch_embedding(e.data(), s);
        pointers.push_back(&s);
        want.push_back(bound_of(bound, e));
    }
    std::vector<double> got(sketches.size());
    bound.upper_bounds(pointers.data(), pointers.size(), got.data());
    EXPECT_EQ(got, want);
}
