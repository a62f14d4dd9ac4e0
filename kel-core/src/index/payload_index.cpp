/*
 * Keeps the payload lists in step with the arena one slot at a time. Each slot's Listed record
 * remembers which workspace and developer lists hold it and under which marker, so sync_locked can
 * take out exactly the old entries before it lists the slot's current occupant. Updates only mark
 * a slot, and the next walk re-lists every marked slot under the mutex. Each filled memo adds to
 * one byte total, and going over the budget drops all memos at once.
 */
#include "index/payload_index.hpp"

#include <algorithm>

#include "store/symbols.hpp"

namespace kel {
namespace {
const Symbol kPayload = intern("payload");
const Symbol kDeveloperId = intern("developer_id");
}  // namespace

void PayloadIndex::sync(const SlotMap<Node>& nodes, uint32_t idx) {
    std::lock_guard lock(mutex_);
    sync_locked(nodes, idx);
}

void PayloadIndex::mark_changed(uint32_t idx) {
    std::lock_guard lock(mutex_);
    // The arena may have grown since the last sync, so the slot may lie past listed_.
    if (idx >= listed_.size()) listed_.resize(idx + 1);
    // The flag keeps a slot in changed_ only once, however often it is handed out before a walk;
    // sync_locked clears it by resetting the record.
    if (listed_[idx].changed) return;
    listed_[idx].changed = true;
    changed_.push_back(idx);
}

void PayloadIndex::rebuild(const SlotMap<Node>& nodes) {
    std::lock_guard lock(mutex_);
    by_workspace_.clear();
    by_developer_.clear();
    listed_.clear();
    listed_.resize(nodes.slot_count());
    // The memos went with listed_, so their byte count starts again from zero.
    changed_.clear();
    memo_bytes_ = 0;
    for (uint32_t i = 1; i < nodes.slot_count(); ++i) sync_locked(nodes, i);
}

void PayloadIndex::sync_locked(const SlotMap<Node>& nodes, uint32_t idx) {
    // Growing to at least the arena's slot count means a run of syncs over new slots resizes once.
    if (idx >= listed_.size()) listed_.resize(std::max<size_t>(idx + 1, nodes.slot_count()));
    Listed& l = listed_[idx];
    // The old entry is built from the remembered marker, because the node may have changed since
    // it was listed and the list is ordered by marker.
    const ListedSlot old{l.marker, idx};
    if (l.workspace) drop(by_workspace_, l.workspace, old);
    if (l.developer) drop(by_developer_, l.developer, old);
    // The memo is released by the reset below, so its bytes are subtracted first.
    if (l.memo) memo_bytes_ -= memo_size(*l.memo);
    l = Listed{};

    // A slot past the arena's end is only cleared.
    if (idx >= nodes.slot_count()) return;
    const auto& value = nodes.slots()[idx].value;
    if (value) list_into(*value, l, idx);
}

void PayloadIndex::list_fresh(const Node& node, uint32_t idx) {
    if (idx >= listed_.size()) listed_.resize(idx + 1);
    list_into(node, listed_[idx], idx);
}

void PayloadIndex::list_into(const Node& node, Listed& l, uint32_t idx) {
    // A node without a payload stays unlisted, and its record stays clear.
    if (!node.properties.value(kPayload)) return;
    const ListedSlot now{node.marker, idx};
    l.marker = now.marker;
    if (const auto workspace = node.workspace_id.get()) l.workspace = add(by_workspace_, *workspace, now);
    if (const auto developer = node.properties.value(kDeveloperId)) l.developer = add(by_developer_, *developer, now);
}

void PayloadIndex::sync_changed(const SlotMap<Node>& nodes) {
    // Each marked slot is re-listed from the node's state as it is now.
    for (const uint32_t idx : changed_) sync_locked(nodes, idx);
    changed_.clear();
}

void PayloadIndex::account_memo(uint32_t idx) {
    memo_bytes_ += memo_size(*listed_[idx].memo);
    // For example, with a budget of 1000 bytes and 900 held, a new 200-byte memo brings the total
    // to 1100, so every memo is reset and the count returns to 0.
    if (memo_bytes_ <= memo_budget_) return;
    // Over budget: start again with nothing kept (the caller is done with
    // the memo it just filled).
    for (Listed& l : listed_) l.memo.reset();
    memo_bytes_ = 0;
}

size_t PayloadIndex::memo_size(const std::vector<std::string>& texts) {
    // For example, two texts with capacities 15 and 40 count as sizeof(vector) + 2 *
    // sizeof(string) + 55.
    size_t size = sizeof(std::vector<std::string>);
    for (const std::string& t : texts) size += sizeof(std::string) + t.capacity();
    return size;
}

PayloadIndex::Lists::value_type* PayloadIndex::add(Lists& lists, std::string_view scope, ListedSlot entry) {
    auto it = lists.find(scope);
    if (it == lists.end()) it = lists.emplace(std::string(scope), SlotList(ListOrder::NewestFirst)).first;
    it->second.insert(entry);
    // Elements of an unordered_map keep their address across rehashing, so Listed may hold this
    // pointer until the element is erased.
    return &*it;
}

void PayloadIndex::drop(Lists& lists, Lists::value_type* list, ListedSlot entry) {
    list->second.erase(entry);
    // An empty list is removed, so a lookup for an unused scope finds nothing to walk.
    if (list->second.empty()) lists.erase(lists.find(list->first));
}

}  // namespace kel
