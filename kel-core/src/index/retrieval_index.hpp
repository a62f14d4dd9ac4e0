// Where the embedding and scope reads find their nodes without a scan, each
// group a SlotSet walked in slot order (the order of a full scan):
// - insight nodes (an embedding and a `semantic_insight` value), by the
//   node's own workspace field, absent included, and all of them together;
// - scoped nodes, by the values of their `workspace_id` and `developer_id`
//   properties (nodes lacking either are in no group);
// - persona nodes: an embedding and the `node_type` value "PersonaNode";
// and the sketch of every insight's and persona's embedding, by slot, which
// bounds its score so that a ranking reads few embeddings whole.
//
// The arena keeps it current: inserts and removals list and unlist their
// node at once. A node handed out for an update is unlisted from its state
// at the hand-out and listed again from its state at the next read, since
// the update happens after the hand-out. Updates and reads never overlap
// (the arena's lock), but concurrent reads may each find that catch-up due,
// so it runs under the index's own mutex; after it, reads share the groups
// without writing anything.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "index/embedding_sketches.hpp"
#include "store/node.hpp"
#include "store/slot_map.hpp"
#include "store/slot_set.hpp"

namespace kel {

class RetrievalIndex {
public:
    RetrievalIndex() = default;
    // Moves carry the groups along; the mutex is never shared.
    RetrievalIndex(RetrievalIndex&& other) noexcept { *this = std::move(other); }
    RetrievalIndex& operator=(RetrievalIndex&& other) noexcept;

    void list(const Node& node, uint32_t idx);
    void unlist(const Node& node, uint32_t idx);
    // Unlists `node` now and lists slot `idx` again at the next catch_up.
    void unlist_until_read(const Node& node, uint32_t idx);
    void rebuild(const SlotMap<Node>& nodes);
    // Lists the slots handed out for updates since the last read.
    void catch_up(const SlotMap<Node>& nodes);

    // Call catch_up first for the reads below. Null stands for an empty group.
    const SlotSet& insights() const { return all_insights_; }
    const SlotSet* insights_in(std::optional<std::string_view> workspace) const;
    const SlotSet* scoped(std::string_view workspace_id, std::string_view developer_id) const;
    const SlotSet& personas() const { return personas_; }
    // The sketch of an insight's or a persona's embedding.
    const EmbeddingSketch& sketch(uint32_t idx) const {
        const EmbeddingSketch* s = insight_sketches_.at(idx);
        return s ? *s : *persona_sketches_.at(idx);
    }
    size_t sketch_count() const { return insight_sketches_.count() + persona_sketches_.count(); }

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Groups = std::unordered_map<std::string, SlotSet, TextHash, std::equal_to<>>;

    static std::string scope_key(std::string_view workspace_id, std::string_view developer_id);
    // Adds (or, with `add` false, removes) slot `idx` in the groups of `node`.
    void place(const Node& node, uint32_t idx, bool add);
    static void place_in(Groups& groups, std::string_view key, uint32_t idx, bool add);

    SlotSet all_insights_;
    SlotSet insights_without_workspace_;
    Groups insights_by_workspace_;
    Groups scoped_;  // by scope_key(workspace_id, developer_id)
    SlotSet personas_;
    // Apart, so that each ranking reads its own sketches side by side; a
    // persona that is also an insight has its one sketch with the insights.
    EmbeddingSketches insight_sketches_;
    EmbeddingSketches persona_sketches_;

    std::mutex mutex_;
    SlotSet handed_out_;
    std::atomic<bool> behind_{false};  // handed_out_ is not empty
};

}  // namespace kel
