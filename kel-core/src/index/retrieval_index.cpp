/*
 * Maintains the retrieval groups and the embedding sketches. One function, place, both adds and
 * removes a slot, so a removal leaves exactly the groups that the node's state at that moment puts
 * it in. Slots handed out for updates wait in handed_out_ with behind_ set, and catch_up lists
 * them again under the mutex, checking the flag once without the lock and once with it.
 */
#include "index/retrieval_index.hpp"

#include "store/symbols.hpp"

namespace kel {
namespace {
const Symbol kSemanticInsight = intern("semantic_insight");
const Symbol kWorkspaceId = intern("workspace_id");
const Symbol kDeveloperId = intern("developer_id");
const Symbol kNodeType = intern("node_type");
constexpr std::string_view kPersonaType = "PersonaNode";
}  // namespace

RetrievalIndex& RetrievalIndex::operator=(RetrievalIndex&& other) noexcept {
    all_insights_ = std::move(other.all_insights_);
    insights_without_workspace_ = std::move(other.insights_without_workspace_);
    insights_by_workspace_ = std::move(other.insights_by_workspace_);
    scoped_ = std::move(other.scoped_);
    personas_ = std::move(other.personas_);
    insight_sketches_ = std::move(other.insight_sketches_);
    persona_sketches_ = std::move(other.persona_sketches_);
    handed_out_ = std::move(other.handed_out_);
    // An atomic cannot be moved, so only its value is copied.
    behind_ = other.behind_.load();
    return *this;
}

void RetrievalIndex::list(const Node& node, uint32_t idx) {
    std::lock_guard lock(mutex_);
    place(node, idx, true);
}

void RetrievalIndex::unlist(const Node& node, uint32_t idx) {
    std::lock_guard lock(mutex_);
    place(node, idx, false);
}

void RetrievalIndex::unlist_until_read(const Node& node, uint32_t idx) {
    std::lock_guard lock(mutex_);
    place(node, idx, false);
    handed_out_.insert(idx);
    // The release pairs with the acquire in catch_up, so a reader that sees the flag also sees the
    // slot recorded.
    behind_.store(true, std::memory_order_release);
}

void RetrievalIndex::rebuild(const SlotMap<Node>& nodes) {
    // The lock stays held across the reset below, which works because move-assignment never
    // touches mutex_.
    std::lock_guard lock(mutex_);
    *this = RetrievalIndex();
    nodes.for_each([&](NodeKey key, const Node& node) { place(node, key.idx, true); });
}

void RetrievalIndex::catch_up(const SlotMap<Node>& nodes) {
    // The common case, with nothing handed out, returns without taking the mutex.
    if (!behind_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (!behind_.load(std::memory_order_relaxed)) return;  // another reader did it
    std::vector<uint32_t> slots;
    // The slots are copied out first, because handed_out_ is replaced once they are listed.
    handed_out_.append_to(slots);
    for (const uint32_t idx : slots) {
        // Listing twice is harmless: a slot reused since its hand-out was
        // listed by its insert, from the same state as now.
        const auto& value = nodes.slots()[idx].value;
        // An empty slot lost its node after the hand-out, and its unlisting was already done then.
        if (value) place(*value, idx, true);
    }
    handed_out_ = SlotSet();
    behind_.store(false, std::memory_order_release);
}

const SlotSet* RetrievalIndex::insights_in(std::optional<std::string_view> workspace) const {
    // No workspace gives the no-workspace group, never null; a named workspace without insights
    // gives null.
    if (!workspace) return &insights_without_workspace_;
    const auto it = insights_by_workspace_.find(*workspace);
    return it == insights_by_workspace_.end() ? nullptr : &it->second;
}

const SlotSet* RetrievalIndex::scoped(std::string_view workspace_id, std::string_view developer_id) const {
    const auto it = scoped_.find(scope_key(workspace_id, developer_id));
    return it == scoped_.end() ? nullptr : &it->second;
}

std::string RetrievalIndex::scope_key(std::string_view workspace_id, std::string_view developer_id) {
    // The length first keeps the pair apart whatever bytes the texts hold.
    std::string key = std::to_string(workspace_id.size());
    key += ':';
    key += workspace_id;
    key += developer_id;
    return key;
}

void RetrievalIndex::place(const Node& node, uint32_t idx, bool add) {
    static_assert(kSketchDims == kEmbeddingDims);
    const auto change = [&](SlotSet& set) { add ? set.insert(idx) : set.erase(idx); };
    // An insight needs both an embedding and a semantic_insight value.
    const bool insight = node.embedding && node.properties.value(kSemanticInsight);
    if (insight) {
        change(all_insights_);
        // Insights are grouped by the node's workspace field, while scoped groups below use the
        // workspace_id property.
        if (const auto workspace = node.workspace_id.get()) {
            place_in(insights_by_workspace_, *workspace, idx, add);
        } else {
            change(insights_without_workspace_);
        }
    }
    const auto workspace_id = node.properties.value(kWorkspaceId);
    // The developer is read only when there is a workspace property, since a scope needs both.
    const auto developer_id = workspace_id ? node.properties.value(kDeveloperId) : std::nullopt;
    if (developer_id) place_in(scoped_, scope_key(*workspace_id, *developer_id), idx, add);
    const bool persona = node.embedding && node.properties.value(kNodeType) == kPersonaType;
    if (persona) change(personas_);
    // Whatever a slot had before, it ends with the sketch of its listed state.
    // Insights are grouped by workspace, as traversals read them; persona
    // choice reads every persona.
    const auto workspace = node.workspace_id.get();
    // Nodes without a workspace share group 0.
    const uint64_t group = workspace ? std::hash<std::string_view>{}(*workspace) : 0;
    const auto keep = [&](EmbeddingSketches& store, bool wanted, uint64_t group) {
        wanted ? store.put(idx, node.embedding->data(), group) : store.drop(idx);
    };
    // On a removal both calls drop the slot's sketch; a persona that is also an insight keeps its
    // one sketch with the insights.
    keep(insight_sketches_, add && insight, group);
    keep(persona_sketches_, add && persona && !insight, 0);
}

// A group is made at its first add and erased once empty, so scoped() and insights_in() return
// null rather than an empty set; removing from a missing group does nothing.
void RetrievalIndex::place_in(Groups& groups, std::string_view key, uint32_t idx, bool add) {
    auto it = groups.find(key);
    if (add) {
        if (it == groups.end()) it = groups.emplace(std::string(key), SlotSet()).first;
        it->second.insert(idx);
    } else if (it != groups.end()) {
        it->second.erase(idx);
        if (it->second.empty()) groups.erase(it);
    }
}

}  // namespace kel
