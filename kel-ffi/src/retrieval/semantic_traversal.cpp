// Embedding lookups by raw 32-bit dot product: the stored semantic insights
// that best match a query, gathered into one context sentence, and the
// persona whose embedding matches a query best. The arena's retrieval index
// names the nodes that can match, in slot order, so only they are read.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/embedding_rule.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"
#include "vector/dot_product.hpp"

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

// The first `k` positions of a stable best-first sort of `scores`, without
// sorting the rest: a later equal score never passes an earlier one.
std::vector<size_t> best_in_order(const std::vector<float>& scores, size_t k) {
    std::vector<size_t> best;
    best.reserve(k + 1);
    for (size_t i = 0; i < scores.size() && k > 0; ++i) {
        if (best.size() == k && !ranks_before(scores[i], scores[best.back()])) continue;
        const auto at = std::upper_bound(best.begin(), best.end(), i,
                                         [&](size_t x, size_t y) { return ranks_before(scores[x], scores[y]); });
        best.insert(at, i);
        if (best.size() > k) best.pop_back();
    }
    return best;
}

// The slots of the insight nodes a traversal for `workspace` matches, in slot
// order: those without a workspace or in "GLOBAL", and those in the asked
// workspace; a "GLOBAL" traversal matches every workspace.
std::vector<uint32_t> matching_insights(const RetrievalIndex& index, OptText workspace) {
    std::vector<uint32_t> slots;
    if (workspace == kGlobalWorkspace) {
        index.insights().append_to(slots);
    } else {
        SlotSet::append_union(slots, index.insights_in(std::nullopt), index.insights_in(kGlobalWorkspace),
                              workspace ? index.insights_in(*workspace) : nullptr);
    }
    return slots;
}

// Each slot's node and its embedding.
void gather(const SlotMap<Node>& nodes, const std::vector<uint32_t>& slots, std::vector<const Node*>& listed,
            std::vector<const float*>& embeddings) {
    listed.reserve(slots.size());
    embeddings.reserve(slots.size());
    for (const uint32_t idx : slots) {
        const Node& node = *nodes.slots()[idx].value;
        listed.push_back(&node);
        embeddings.push_back(node.embedding->data());
    }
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
    const uint64_t traversed = arena->nodes.len();
    std::vector<const Node*> nodes;
    std::vector<const float*> embeddings;
    gather(arena->nodes, matching_insights(arena->retrieval(), workspace_id), nodes, embeddings);
    std::vector<float> scores(embeddings.size());
    dot_in_order_batch(embeddings.data(), embeddings.size(), query_embedding.data(), kEmbeddingDims, scores.data());
    const std::string context = context_sentence(nodes, best_in_order(scores, insight_count(depth)));

    JsonWriter w;
    w.begin_object().key("context").string(context).key("nodes_traversed").unsigned_integer(traversed);
    w.key("status").string("success").key("workspace_id").optional_string(workspace_id).end_object();
    return w.take();
}

Json calculate_persona_similarity(FloatVec query_embedding) {
    if (query_embedding.size() != kEmbeddingDims) return value_error(kEmbeddingLengthMessage);
    auto arena = global_arena().read();
    std::vector<uint32_t> slots;
    arena->retrieval().personas().append_to(slots);
    std::vector<const Node*> personas;
    std::vector<const float*> embeddings;
    gather(arena->nodes, slots, personas, embeddings);
    std::vector<float> scores(embeddings.size());
    dot_in_order_batch(embeddings.data(), embeddings.size(), query_embedding.data(), kEmbeddingDims, scores.data());

    // A better persona without a name still raises the bar for later ones.
    std::string_view persona = kDefaultPersona;
    float best = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < scores.size(); ++i) {
        if (!(scores[i] > best)) continue;
        best = scores[i];
        if (const auto name = value(*personas[i], kPersonaName)) persona = *name;
    }
    JsonWriter w;
    w.begin_object().key("active_persona").string(persona).end_object();
    return w.take();
}

}  // namespace kel
