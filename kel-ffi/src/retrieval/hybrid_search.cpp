// Ranks the nodes scoped to one workspace and developer (by their
// `workspace_id` and `developer_id` properties) by a blend of min-max
// normalised BM25 relevance and embedding cosine similarity.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "records/globals.hpp"
#include "records/records.hpp"
#include "records/text_index.hpp"
#include "surface/operations.hpp"
#include "text/tokenizer.hpp"
#include "vector/dot_product.hpp"

namespace kel {
namespace {

constexpr std::string_view kEveryDeveloper = "global";
constexpr std::string_view kShortQuery = "Query embedding must have at least 768 dimensions.";
constexpr double kMinimumScore = 0.1;

struct Candidates {
    std::vector<NodeKey> keys;
    std::vector<const Node*> nodes;
    std::vector<std::string_view> payloads;  // in the nodes' property maps
    size_t payload_bytes = 0;
    std::vector<double> bm25;
    std::vector<double> semantic;
};

// The candidates above the threshold, numbered in candidate order, with
// their payloads copied out of the arena in that same order: reading them
// in score order from the nodes would touch a different page for almost
// every hit.
struct Kept {
    std::vector<NodeKey> keys;
    std::string payloads;
    std::vector<size_t> payload_ends;
    std::vector<double> scores;

    std::string_view payload(size_t j) const {
        const size_t begin = j == 0 ? 0 : payload_ends[j - 1];
        return std::string_view(payloads).substr(begin, payload_ends[j] - begin);
    }
};

// The slots of the nodes scoped to the workspace and to the developer or to
// every developer, in slot order.
std::vector<uint32_t> candidate_slots(const RetrievalIndex& index, std::string_view workspace_id,
                                      std::string_view developer_id) {
    std::vector<uint32_t> slots;
    SlotSet::append_union(slots, index.scoped(workspace_id, developer_id), index.scoped(workspace_id, kEveryDeveloper));
    return slots;
}

std::string_view payload_of(const Node& node) {
    const auto payload = value(node, prop::payload);
    if (payload && !payload->empty()) return *payload;
    return value_or_empty(node, prop::semantic_insight);
}

// Cosine of each embedded candidate with `q` in 32-bit floats; 0.0 without an
// embedding or when either vector has no positive squared length.
void score_semantic(Candidates& c, const float* q) {
    std::vector<size_t> embedded;
    std::vector<const float*> rows;
    for (size_t i = 0; i < c.nodes.size(); ++i) {
        if (!c.nodes[i]->embedding) continue;
        embedded.push_back(i);
        rows.push_back(c.nodes[i]->embedding->data());
    }
    std::vector<float> dot(rows.size()), squares(rows.size());
    dot_and_squares_in_order_batch(rows.data(), rows.size(), q, kEmbeddingDims, dot.data(), squares.data());
    const float nq = dot_in_order(q, q, kEmbeddingDims);
    for (size_t r = 0; r < rows.size(); ++r) {
        const float ne = squares[r];
        if (ne > 0.0f && nq > 0.0f) c.semantic[embedded[r]] = dot[r] / (std::sqrt(nq) * std::sqrt(ne));
    }
}

// Min-max to [0, 1]; all values 1.0 when they do not spread (one candidate,
// all equal). NaN values take no part in the bounds.
void normalise(std::vector<double>& values) {
    double lo = std::numeric_limits<double>::max();
    double hi = -std::numeric_limits<double>::max();
    for (const double x : values) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    for (double& x : values) x = hi > lo ? (x - lo) / (hi - lo) : 1.0;
}

Kept keep_above_threshold(const Candidates& c, double alpha) {
    Kept kept;
    kept.payloads.reserve(c.payload_bytes);
    for (size_t i = 0; i < c.keys.size(); ++i) {
        const double score = c.bm25[i] * (1 - alpha) + c.semantic[i] * alpha;
        if (!(score > kMinimumScore)) continue;
        kept.keys.push_back(c.keys[i]);
        kept.payloads += c.payloads[i];
        kept.payload_ends.push_back(kept.payloads.size());
        kept.scores.push_back(score);
    }
    return kept;
}

// Kept numbers best first; equal scores keep candidate order. Sorted by the
// complemented bit patterns of the scores: every kept score is above 0.1, so
// the patterns order like the values, and the complements order them best
// first. A few hits are sorted by comparison, with the number breaking ties;
// many by a stable least-significant-digit radix sort, a byte per pass, whose
// fixed cost (a count table per byte) only pays off then.
std::vector<uint32_t> ranking(const Kept& kept) {
    constexpr size_t kRadixFrom = 512;
    constexpr int kDigits = sizeof(uint64_t);
    const size_t n = kept.scores.size();
    std::vector<std::pair<uint64_t, uint32_t>> items(n);
    for (size_t j = 0; j < n; ++j) items[j] = {~std::bit_cast<uint64_t>(kept.scores[j]), static_cast<uint32_t>(j)};
    if (n < kRadixFrom) {
        std::sort(items.begin(), items.end());
    } else {
        std::vector<std::pair<uint64_t, uint32_t>> moved(n);
        std::array<std::array<size_t, 256>, kDigits> counts{};
        for (const auto& item : items)
            for (int d = 0; d < kDigits; ++d) ++counts[d][(item.first >> (8 * d)) & 0xFF];
        for (int d = 0; d < kDigits; ++d) {
            auto& starts = counts[d];
            if (starts[(items[0].first >> (8 * d)) & 0xFF] == n) continue;  // one digit value: no change
            size_t sum = 0;
            for (size_t& c : starts) sum += std::exchange(c, sum);
            for (const auto& item : items) moved[starts[(item.first >> (8 * d)) & 0xFF]++] = item;
            items.swap(moved);
        }
    }
    std::vector<uint32_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = items[k].second;
    return order;
}

std::string result_text(const Kept& kept, const std::vector<uint32_t>& order) {
    // Hits come in score order: ask for each one's key and payload a few
    // hits ahead.
    constexpr size_t kAhead = 8;
    std::string out;
    out.reserve(32 + kept.payloads.size() + 80 * order.size());
    out += "{\"items\":[";
    for (size_t k = 0; k < order.size(); ++k) {
        if (k + 2 * kAhead < order.size()) {
            const uint32_t later = order[k + 2 * kAhead];
            __builtin_prefetch(&kept.keys[later]);
            __builtin_prefetch(&kept.payload_ends[later]);
            __builtin_prefetch(&kept.scores[later]);
        }
        if (k + kAhead < order.size()) __builtin_prefetch(kept.payload(order[k + kAhead]).data());
        const uint32_t j = order[k];
        if (k > 0) out += ',';
        out += "{\"key\":\"";  // key texts need no escapes
        append_key_text(out, kept.keys[j]);
        out += "\",\"payload\":";
        append_json_string(out, kept.payload(j));
        out += ",\"score\":";
        append_json_f64(out, kept.scores[j]);
        out += '}';
    }
    out += "],\"status\":\"success\"}";
    return out;
}

}  // namespace

Json hybrid_search(Text workspace_id, Text developer_id, Text query, QueryVector query_embedding, double alpha) {
    auto arena = global_arena().read();
    auto index = global_bm25().read();

    Candidates c;
    const std::vector<uint32_t> slots = candidate_slots(arena->retrieval(), workspace_id, developer_id);
    c.keys.reserve(slots.size());
    c.nodes.reserve(slots.size());
    c.payloads.reserve(slots.size());
    for (const uint32_t idx : slots) {
        const auto& slot = arena->nodes.slots()[idx];
        c.keys.push_back(NodeKey{idx, slot.version});
        c.nodes.push_back(&*slot.value);
        c.payloads.push_back(payload_of(*slot.value));
        c.payload_bytes += c.payloads.back().size();
    }
    // Without candidates the answer is the empty list whatever the query
    // says: neither its text nor its vector need any work.
    if (c.keys.empty()) return result_text(Kept{}, {});

    const bool any_embedded =
        std::any_of(c.nodes.begin(), c.nodes.end(), [](const Node* n) { return n->embedding != nullptr; });
    if (any_embedded && query_embedding.size() < kEmbeddingDims) return value_error(std::string(kShortQuery));

    c.bm25.assign(c.nodes.size(), 0.0);
    const std::vector<std::string> query_tokens = tokenize(query);
    if (!query_tokens.empty()) {  // without tokens every score is 0.0
        const BM25Index::Query prepared = index->prepare(query_tokens);
        for (size_t i = 0; i < c.keys.size(); ++i) c.bm25[i] = index->score(c.keys[i], prepared);
    }
    c.semantic.assign(c.nodes.size(), 0.0);
    if (any_embedded) score_semantic(c, query_embedding.data());
    normalise(c.bm25);
    normalise(c.semantic);

    const Kept kept = keep_above_threshold(c, alpha);
    return result_text(kept, ranking(kept));
}

}  // namespace kel
