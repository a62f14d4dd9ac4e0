#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vector/bounded_ranking.hpp"
#include "vector/dot_product.hpp"

using namespace kel;

namespace {

constexpr size_t kDims = kSketchDims;
using Vector = std::vector<float>;

// Rows, their sketches, a query, and every exact score: the full scan.
struct Case {
    std::vector<Vector> rows;
    Vector query;

    std::vector<float> scores() const {
        std::vector<float> out;
        for (const Vector& r : rows) out.push_back(dot_in_order(r.data(), query.data(), kDims));
        return out;
    }
};

struct Prepared {
    std::vector<EmbeddingSketch> sketches;
    std::vector<const float*> row_pointers;
    std::vector<const EmbeddingSketch*> sketch_pointers;

    explicit Prepared(const Case& c) : sketches(c.rows.size()) {
        for (size_t j = 0; j < c.rows.size(); ++j) {
            sketch_embedding(c.rows[j].data(), sketches[j]);
            row_pointers.push_back(c.rows[j].data());
            sketch_pointers.push_back(&sketches[j]);
        }
    }
    BoundedRanking::RowOf row_of() const {
        return [this](size_t j) { return row_pointers[j]; };
    }
};

Vector normal(std::mt19937& rng, float scale) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    Vector v(kDims);
    for (float& x : v) x = n(rng) * scale;
    return v;
}

// A random case built to be hard for a bound: many exact ties (copies of
// earlier rows), scores one float step apart around the top (with a query
// that reads one component, the score is that component), rows along the
// query, subnormal, huge and zero rows, and now and then NaN or infinity
// in a row or in the query.
Case random_case(std::mt19937& rng) {
    const auto pick = [&](uint32_t n) { return rng() % n; };
    Case c;
    const bool one_component = pick(4) == 0;
    if (one_component) {
        c.query.assign(kDims, 0.0f);
        c.query[pick(kDims)] = pick(2) ? 1.0f : -0.5f;
    } else {
        c.query = normal(rng, pick(5) == 0 ? 1e18f : 1.0f);
    }
    if (pick(30) == 0) c.query[pick(kDims)] = pick(2) ? std::numeric_limits<float>::quiet_NaN() : -INFINITY;
    const size_t count = 1 + pick(pick(3) == 0 ? 20 : 300);
    size_t spike = 0;
    while (spike < kDims && c.query[spike] == 0.0f) ++spike;
    for (size_t j = 0; j < count; ++j) {
        Vector row;
        switch (pick(10)) {
            case 0:
                if (!c.rows.empty()) {
                    row = c.rows[pick(static_cast<uint32_t>(c.rows.size()))];
                    break;
                }
                [[fallthrough]];
            case 1: {
                row = c.query;
                for (float& x : row) x = std::isfinite(x) ? x * 0.5f : 1.0f;
                break;
            }
            case 2: {
                row.assign(kDims, 0.0f);
                for (size_t i = 0; i < kDims; i += 1 + pick(50)) row[i] = pick(600) * std::numeric_limits<float>::denorm_min();
                break;
            }
            case 3: row = normal(rng, 1e19f); break;
            case 4: row.assign(kDims, pick(2) ? -0.0f : 0.0f); break;
            case 5:
                row = normal(rng, 1.0f);
                if (pick(4) == 0) row[pick(kDims)] = pick(2) ? INFINITY : std::numeric_limits<float>::quiet_NaN();
                break;
            default: row = normal(rng, 1.0f); break;
        }
        // Scores a float step or two apart: the component the query reads.
        if (one_component && spike < kDims && pick(2) == 0) {
            float x = 4.0f;
            for (uint32_t s = pick(3); s > 0; --s) x = std::nextafter(x, 0.0f);
            row[spike] = x;
        }
        c.rows.push_back(std::move(row));
    }
    return c;
}

// The positions that take the lead scanning in order: strictly above every
// earlier score and above -infinity.
std::vector<size_t> records(const std::vector<float>& scores) {
    std::vector<size_t> out;
    float best = -INFINITY;
    for (size_t j = 0; j < scores.size(); ++j) {
        if (scores[j] > best) {
            best = scores[j];
            out.push_back(j);
        }
    }
    return out;
}

}  // namespace

TEST(BoundedRanking, SameTopAsTheFullScan) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 400; ++trial) {
        const Case c = random_case(rng);
        const Prepared p(c);
        const std::vector<float> scores = c.scores();
        for (const size_t k : {size_t{0}, size_t{1}, size_t{3}, size_t{5}, size_t{10}, size_t{11}, c.rows.size(),
                               c.rows.size() + 2}) {
            BoundedRanking ranking(p.row_of(), p.sketch_pointers.data(), c.rows.size(), c.query.data());
            ASSERT_EQ(ranking.best(k), best_in_order(scores.data(), scores.size(), k))
                << "trial " << trial << " k " << k;
        }
    }
}

TEST(BoundedRanking, SameLeadersAsTheFullScan) {
    std::mt19937 rng(22);
    for (int trial = 0; trial < 400; ++trial) {
        const Case c = random_case(rng);
        const Prepared p(c);
        const std::vector<size_t> leaders = records(c.scores());
        BoundedRanking ranking(p.row_of(), p.sketch_pointers.data(), c.rows.size(), c.query.data());
        // From the end back through every leader, as the persona choice
        // steps back, and from a few other places.
        std::vector<size_t> ends = {c.rows.size(), 0, 1 + rng() % c.rows.size()};
        ends.insert(ends.end(), leaders.begin(), leaders.end());
        for (const size_t end : ends) {
            std::optional<size_t> want;
            for (const size_t l : leaders) {
                if (l < end) want = l;
            }
            ASSERT_EQ(ranking.last_record_before(end), want) << "trial " << trial << " end " << end;
        }
    }
}

// On ordinary data the bounds rule out almost every row unread.
TEST(BoundedRanking, ScoresFewRowsExactly) {
    std::mt19937 rng(23);
    Case c;
    c.query = normal(rng, 1.0f);
    for (int j = 0; j < 5000; ++j) c.rows.push_back(normal(rng, 1.0f));
    const Prepared p(c);
    const std::vector<float> scores = c.scores();
    BoundedRanking top(p.row_of(), p.sketch_pointers.data(), c.rows.size(), c.query.data());
    EXPECT_EQ(top.best(10), best_in_order(scores.data(), scores.size(), 10));
    EXPECT_LT(top.scored(), c.rows.size() / 20);
    BoundedRanking leader(p.row_of(), p.sketch_pointers.data(), c.rows.size(), c.query.data());
    EXPECT_EQ(leader.last_record_before(c.rows.size()), records(scores).back());
    EXPECT_LT(leader.scored(), c.rows.size() / 20);
}
