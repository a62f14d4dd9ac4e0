// Ranks the nodes scoped to one workspace and developer (by their
// `workspace_id` and `developer_id` properties) by a blend of min-max
// normalised BM25 relevance and embedding cosine similarity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dot_product.hpp"
#include "globals.hpp"
#include "operations.hpp"
#include "records.hpp"
#include "text_index.hpp"
#include "tokenizer.hpp"

namespace kel {
namespace {

constexpr std::string_view kEveryDeveloper = "global";
constexpr std::string_view kShortQuery = "Query embedding must have at least 768 dimensions.";
constexpr double kMinimumScore = 0.1;

struct Candidates {
    std::vector<NodeKey> keys;
    std::vector<const Node*> nodes;
    std::vector<double> bm25;
    std::vector<double> semantic;
};

// A kept candidate: its score and its item's text in the fragment buffer.
struct Hit {
    double score;
    size_t begin;
    size_t end;
};

bool in_scope(const Node& node, std::string_view workspace_id, std::string_view developer_id) {
    const auto workspace = value(node, prop::workspace_id);
    if (!workspace || *workspace != workspace_id) return false;
    const auto developer = value(node, prop::developer_id);
    return developer && (*developer == developer_id || *developer == kEveryDeveloper);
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

std::string_view payload_of(const Node& node) {
    const auto payload = value(node, prop::payload);
    if (payload && !payload->empty()) return *payload;
    return value_or_empty(node, prop::semantic_insight);
}

}  // namespace

Json hybrid_search(Text workspace_id, Text developer_id, Text query, FloatVec query_embedding, double alpha) {
    auto arena = global_arena().read();
    auto index = global_bm25().read();

    Candidates c;
    arena->nodes.for_each([&](NodeKey key, const Node& node) {
        if (!in_scope(node, workspace_id, developer_id)) return;
        c.keys.push_back(key);
        c.nodes.push_back(&node);
    });
    const bool any_embedded =
        std::any_of(c.nodes.begin(), c.nodes.end(), [](const Node* n) { return n->embedding != nullptr; });
    if (any_embedded && query_embedding.size() < kEmbeddingDims) return value_error(std::string(kShortQuery));

    const std::vector<std::string> query_tokens = tokenize(query);
    c.bm25.assign(c.nodes.size(), 0.0);
    if (!query_tokens.empty()) {  // without tokens every score is 0.0
        std::string doc_id;
        for (size_t i = 0; i < c.keys.size(); ++i) {
            doc_id.clear();
            append_key_text(doc_id, c.keys[i]);
            c.bm25[i] = index->score(doc_id, query_tokens);
        }
    }
    c.semantic.assign(c.nodes.size(), 0.0);
    if (any_embedded) score_semantic(c, query_embedding.data());
    normalise(c.bm25);
    normalise(c.semantic);

    // Each kept item's text is written in slot order, so nodes are read in
    // memory order; the sort then only moves finished texts.
    std::vector<Hit> hits;
    std::string texts;
    for (size_t i = 0; i < c.nodes.size(); ++i) {
        const double score = c.bm25[i] * (1 - alpha) + c.semantic[i] * alpha;
        if (!(score > kMinimumScore)) continue;
        const size_t begin = texts.size();
        texts += "{\"key\":\"";  // key texts need no escapes
        append_key_text(texts, c.keys[i]);
        texts += '"';
        texts += ",\"payload\":";
        append_json_string(texts, payload_of(*c.nodes[i]));
        texts += ",\"score\":";
        append_json_f64(texts, score);
        texts += '}';
        hits.push_back({score, begin, texts.size()});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });

    JsonWriter w;
    w.buffer().reserve(texts.size() + hits.size() + 64);
    w.begin_object().key("items").begin_array();
    for (const Hit& hit : hits) w.raw(std::string_view(texts).substr(hit.begin, hit.end - hit.begin));
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
