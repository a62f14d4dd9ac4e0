// Rankings of embeddings by their exact in-order dot product with a query
// (dot_in_order) that compute the exact sum only for the embeddings whose
// sketch bound (embedding_sketch.hpp) says they may matter. The answers are
// those of scoring every embedding: best first, NaN after every number,
// equal scores in position order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vector/embedding_sketch.hpp"

namespace kel {

// Higher scores first; NaN ranks below every number, so this is a strict
// weak ordering whatever the embeddings hold.
inline bool ranks_before(float a, float b) { return a > b || (a == a && b != b); }

// The first `k` positions of a stable best-first sort of the scores, the
// rest left unsorted: the straightforward ranking, over every score.
std::vector<size_t> best_in_order(const float* scores, size_t count, size_t k);

class BoundedRanking {
public:
    // row(j) gives the 768 floats that sketches[j] sketches; it is asked
    // only for the embeddings scored exactly, so that the others are never
    // touched. The sketches and the query are read while the ranking is in
    // use.
    using RowOf = std::function<const float*(size_t)>;
    BoundedRanking(RowOf row, const EmbeddingSketch* const* sketches, size_t count, const float* query);

    // The first k positions of the stable best-first order of the exact scores.
    std::vector<size_t> best(size_t k);

    // The last position before `end` whose exact score is strictly above all
    // earlier ones and above -infinity: the first position of the highest
    // score in [0, end). None when every score there is -infinity or NaN.
    std::optional<size_t> last_record_before(size_t end);

    float score(size_t j) { return exact(j); }
    // How many exact scores were computed so far.
    size_t scored() const { return scored_; }

private:
    float exact(size_t j);
    // Computes the exact scores of the given positions that lack one.
    void score_all(const std::vector<size_t>& positions);
    // Scores every position in [0, end) that is not ruled out by `bar`: those
    // whose bound is below it. A NaN bar rules nothing out.
    void score_reaching(float bar, size_t end);

    RowOf row_;
    const float* query_;
    size_t count_;
    std::vector<double> upper_;  // empty when the query allows no bounds
    std::vector<float> exact_;
    std::vector<uint8_t> known_;
    size_t scored_ = 0;
};

}  // namespace kel
