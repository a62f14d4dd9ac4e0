// Embedding lookups by raw 32-bit dot product: the stored semantic insights
// that best match a query, gathered into one context sentence, and the
// persona whose embedding matches a query best. The arena's retrieval index
// names the nodes that can match, in slot order, and holds a sketch of each
// one's embedding, so that only the embeddings whose sketch bound reaches
// the answer are read whole (see vector/embedding_sketch.hpp).
#include <string>
#include <utility>
#include <vector>

#include "records/embedding_rule.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"
#include "vector/bounded_ranking.hpp"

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

// The sketches of the listed slots' embeddings, and the way to the nodes,
// which are read only for the embeddings scored exactly and the answer.
struct Listed {
    const SlotMap<Node>& nodes;
    std::vector<uint32_t> slots;
    std::vector<const EmbeddingSketch*> sketches;

    Listed(const SlotMap<Node>& all, const RetrievalIndex& index, std::vector<uint32_t> listed)
        : nodes(all), slots(std::move(listed)) {
        sketches.reserve(slots.size());
        for (const uint32_t idx : slots) sketches.push_back(&index.sketch(idx));
    }
    const Node& node(size_t j) const { return *nodes.slots()[slots[j]].value; }
    BoundedRanking ranking(const FloatVec& query) const {
        return BoundedRanking([this](size_t j) { return node(j).embedding->data(); }, sketches.data(), slots.size(),
                              query.data());
    }
};

std::string context_sentence(const Listed& listed, const std::vector<size_t>& chosen) {
    if (chosen.empty()) return "No relevant semantic insights found.";
    std::string out = "Retrieved " + std::to_string(chosen.size()) + " semantic insights: [";
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, *value(listed.node(chosen[i]), prop::semantic_insight));
    }
    out.push_back(']');
    return out;
}

}  // namespace

Json semantic_subgraph_traversal(FloatVec query_embedding, uint8_t depth, OptText workspace_id) {
    if (query_embedding.size() != kEmbeddingDims) return value_error(kEmbeddingLengthMessage);
    auto arena = global_arena().read();
    const uint64_t traversed = arena->nodes.len();
    const RetrievalIndex& index = arena->retrieval();
    const Listed listed(arena->nodes, index, matching_insights(index, workspace_id));
    const std::string context = context_sentence(listed, listed.ranking(query_embedding).best(insight_count(depth)));

    JsonWriter w;
    w.begin_object().key("context").string(context).key("nodes_traversed").unsigned_integer(traversed);
    w.key("status").string("success").key("workspace_id").optional_string(workspace_id).end_object();
    return w.take();
}

Json calculate_persona_similarity(FloatVec query_embedding) {
    if (query_embedding.size() != kEmbeddingDims) return value_error(kEmbeddingLengthMessage);
    auto arena = global_arena().read();
    const RetrievalIndex& index = arena->retrieval();
    std::vector<uint32_t> slots;
    index.personas().append_to(slots);
    const Listed personas(arena->nodes, index, std::move(slots));
    BoundedRanking ranking = personas.ranking(query_embedding);

    // Each persona that scores strictly above all earlier ones takes the
    // lead; the answer is the name of the last leader that has one. So from
    // the final leader, step back to the leader before it until one is named.
    std::string_view persona = kDefaultPersona;
    for (auto leader = ranking.last_record_before(personas.slots.size()); leader;
         leader = ranking.last_record_before(*leader)) {
        if (const auto name = value(personas.node(*leader), kPersonaName)) {
            persona = *name;
            break;
        }
    }
    JsonWriter w;
    w.begin_object().key("active_persona").string(persona).end_object();
    return w.take();
}

}  // namespace kel
