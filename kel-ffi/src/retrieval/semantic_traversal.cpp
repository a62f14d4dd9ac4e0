// Embedding lookups over the whole arena by raw 32-bit dot product: the
// stored semantic insights that best match a query, gathered into one context
// sentence, and the persona whose embedding matches a query best.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dot_product.hpp"
#include "embedding_rule.hpp"
#include "globals.hpp"
#include "operations.hpp"
#include "records.hpp"

namespace kel {
namespace {

constexpr std::string_view kDefaultPersona = "Productivity Partner";
const Symbol kPersonaName = intern("persona_name");

// How many insights a traversal of the given depth gathers.
size_t insight_count(uint8_t depth) {
    switch (depth) {
        case 1: return 3;
        case 2: return 5;
        default: return 10;
    }
}

// Higher scores first; a NaN score ranks below every number, so the order
// is a strict weak ordering whatever the embeddings hold.
bool ranks_before(float a, float b) { return a > b || (!std::isnan(a) && std::isnan(b)); }

// The first `k` positions of a stable best-first sort of `scores`, counting
// only positions that `usable` accepts, without sorting the rest: a later
// equal score never passes an earlier one. `usable` is asked only about
// positions that would enter the best `k` so far, as it costs more than a score.
template <class Usable>
std::vector<size_t> best_in_order(const std::vector<float>& scores, size_t k, Usable&& usable) {
    std::vector<size_t> best;
    best.reserve(k + 1);
    for (size_t i = 0; i < scores.size() && k > 0; ++i) {
        if (best.size() == k && !ranks_before(scores[i], scores[best.back()])) continue;
        if (!usable(i)) continue;
        const auto at = std::upper_bound(best.begin(), best.end(), i,
                                         [&](size_t x, size_t y) { return ranks_before(scores[x], scores[y]); });
        best.insert(at, i);
        if (best.size() > k) best.pop_back();
    }
    return best;
}

std::string context_sentence(const std::vector<const Node*>& nodes, const std::vector<size_t>& chosen) {
    if (chosen.empty()) return "No relevant semantic insights found.";
    std::string out = "Retrieved " + std::to_string(chosen.size()) + " semantic insights: [";
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, *value(*nodes[chosen[i]], prop::semantic_insight));
    }
    out.push_back(']');
    return out;
}

}  // namespace

Json semantic_subgraph_traversal(FloatVec query_embedding, uint8_t depth, OptText workspace_id) {
    if (query_embedding.size() != kEmbeddingDims) return value_error(kEmbeddingLengthMessage);
    auto arena = global_arena().read();
    uint64_t traversed = 0;
    std::vector<const Node*> nodes;
    std::vector<const float*> embeddings;
    arena->nodes.for_each([&](NodeKey, const Node& node) {
        ++traversed;
        if (!node.embedding || !workspace_visible(workspace_id, node.workspace_id.get())) return;
        nodes.push_back(&node);
        embeddings.push_back(node.embedding->data());
    });
    std::vector<float> scores(embeddings.size());
    dot_in_order_batch(embeddings.data(), embeddings.size(), query_embedding.data(), kEmbeddingDims, scores.data());
    // Only nodes with an insight count; most are never asked.
    const auto has_insight = [&](size_t i) { return value(*nodes[i], prop::semantic_insight).has_value(); };
    const std::string context = context_sentence(nodes, best_in_order(scores, insight_count(depth), has_insight));

    JsonWriter w;
    w.begin_object().key("context").string(context).key("nodes_traversed").unsigned_integer(traversed);
    w.key("status").string("success").key("workspace_id").optional_string(workspace_id).end_object();
    return w.take();
}

Json calculate_persona_similarity(FloatVec query_embedding) {
    if (query_embedding.size() != kEmbeddingDims) return value_error(kEmbeddingLengthMessage);
    auto arena = global_arena().read();
    std::vector<const float*> embeddings;
    std::vector<std::optional<std::string_view>> names;
    arena->nodes.for_each([&](NodeKey, const Node& node) {
        if (!node.embedding || !has_type(node, "PersonaNode")) return;
        embeddings.push_back(node.embedding->data());
        names.push_back(value(node, kPersonaName));
    });
    std::vector<float> scores(embeddings.size());
    dot_in_order_batch(embeddings.data(), embeddings.size(), query_embedding.data(), kEmbeddingDims, scores.data());

    // A better persona without a name still raises the bar for later ones.
    std::string_view persona = kDefaultPersona;
    float best = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < scores.size(); ++i) {
        if (!(scores[i] > best)) continue;
        best = scores[i];
        if (names[i]) persona = *names[i];
    }
    JsonWriter w;
    w.begin_object().key("active_persona").string(persona).end_object();
    return w.take();
}

}  // namespace kel
