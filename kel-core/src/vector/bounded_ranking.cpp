#include "vector/bounded_ranking.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "vector/dot_product.hpp"

namespace kel {
namespace {

// Exact scores are computed this many at a time while the bar rises.
constexpr size_t kBatch = 16;

// Keeps the k highest numbers seen, highest first.
class HighestNumbers {
public:
    explicit HighestNumbers(size_t k) : k_(k) {}
    void add(float x) {
        if (x != x) return;
        if (values_.size() == k_ && !(x > values_.back())) return;
        values_.insert(std::upper_bound(values_.begin(), values_.end(), x, std::greater<float>()), x);
        if (values_.size() > k_) values_.pop_back();
    }
    // The k-th highest, NaN while fewer than k numbers were seen.
    float bar() const { return values_.size() == k_ ? values_.back() : std::numeric_limits<float>::quiet_NaN(); }

private:
    size_t k_;
    std::vector<float> values_;
};

}  // namespace

std::vector<size_t> best_in_order(const float* scores, size_t count, size_t k) {
    std::vector<size_t> best;
    best.reserve(k + 1);
    for (size_t i = 0; i < count && k > 0; ++i) {
        if (best.size() == k && !ranks_before(scores[i], scores[best.back()])) continue;
        const auto at = std::upper_bound(best.begin(), best.end(), i,
                                         [&](size_t x, size_t y) { return ranks_before(scores[x], scores[y]); });
        best.insert(at, i);
        if (best.size() > k) best.pop_back();
    }
    return best;
}

BoundedRanking::BoundedRanking(RowOf row, const EmbeddingSketch* const* sketches, size_t count, const float* query)
    : row_(std::move(row)), query_(query), count_(count), exact_(count), known_(count) {
    const SketchBound bound(query);
    if (!bound.usable()) return;
    upper_.resize(count);
    bound.upper_bounds(sketches, count, upper_.data());
}

float BoundedRanking::exact(size_t j) {
    if (!known_[j]) score_all({j});
    return exact_[j];
}

void BoundedRanking::score_all(const std::vector<size_t>& positions) {
    std::vector<const float*> rows;
    std::vector<size_t> at;
    rows.reserve(positions.size());
    at.reserve(positions.size());
    for (const size_t j : positions) {
        if (known_[j]) continue;
        known_[j] = 1;  // a position listed twice is scored once
        rows.push_back(row_(j));
        at.push_back(j);
    }
    std::vector<float> scores(rows.size());
    dot_in_order_batch(rows.data(), rows.size(), query_, kSketchDims, scores.data());
    for (size_t r = 0; r < at.size(); ++r) exact_[at[r]] = scores[r];
    scored_ += at.size();
}

void BoundedRanking::score_reaching(float bar, size_t end) {
    std::vector<size_t> reaching;
    for (size_t j = 0; j < end; ++j) {
        if (!known_[j] && (upper_.empty() || !(upper_[j] < bar))) reaching.push_back(j);
    }
    score_all(reaching);
}

std::vector<size_t> BoundedRanking::best(size_t k) {
    if (k == 0 || count_ == 0) return {};
    if (upper_.empty() || count_ <= k) {
        score_reaching(std::numeric_limits<float>::quiet_NaN(), count_);
    } else {
        // First the k highest bounds: their exact scores set a bar that the
        // rest must reach.
        std::vector<size_t> highest;
        highest.reserve(k + 1);
        const auto higher = [&](size_t x, size_t y) { return upper_[x] > upper_[y]; };
        for (size_t j = 0; j < count_; ++j) {
            if (highest.size() == k && !(upper_[j] > upper_[highest.back()])) continue;
            highest.insert(std::upper_bound(highest.begin(), highest.end(), j, higher), j);
            if (highest.size() > k) highest.pop_back();
        }
        score_all(highest);
        HighestNumbers top(k);
        for (const size_t j : highest) top.add(exact_[j]);

        // Then, highest bound first, those that reach the bar; each batch
        // may raise it. A NaN bar (fewer than k numbers so far) keeps all.
        std::vector<size_t> reaching;
        const float first_bar = top.bar();
        for (size_t j = 0; j < count_; ++j) {
            if (!known_[j] && !(upper_[j] < first_bar)) reaching.push_back(j);
        }
        std::sort(reaching.begin(), reaching.end(), higher);
        for (size_t from = 0; from < reaching.size(); from += kBatch) {
            if (upper_[reaching[from]] < top.bar()) break;  // and so are all later ones
            const size_t to = std::min(reaching.size(), from + kBatch);
            const std::vector<size_t> batch(reaching.begin() + from, reaching.begin() + to);
            score_all(batch);
            for (const size_t j : batch) top.add(exact_[j]);
        }
    }

    // Every position not scored ranks below k scored ones.
    std::vector<size_t> positions;
    std::vector<float> scores;
    for (size_t j = 0; j < count_; ++j) {
        if (!known_[j]) continue;
        positions.push_back(j);
        scores.push_back(exact_[j]);
    }
    std::vector<size_t> chosen = best_in_order(scores.data(), scores.size(), k);
    for (size_t& c : chosen) c = positions[c];
    return chosen;
}

std::optional<size_t> BoundedRanking::last_record_before(size_t end) {
    if (end == 0) return std::nullopt;
    float bar = std::numeric_limits<float>::quiet_NaN();
    if (!upper_.empty()) {
        size_t top = 0;
        for (size_t j = 1; j < end; ++j) {
            if (upper_[j] > upper_[top]) top = j;
        }
        bar = exact(top);
    }
    score_reaching(bar, end);
    std::optional<size_t> record;
    float best = -std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < end; ++j) {
        if (known_[j] && exact_[j] > best) {
            best = exact_[j];
            record = j;
        }
    }
    return record;
}

}  // namespace kel
