// Where the typed records are. Every node with a node type is listed under
// its type, in slot order; a record key (record_keys.hpp) lists the nodes of
// one type under the values of a few fields, in slot order or newest marker
// first. A lookup is then a walk over exactly the nodes it can return.
//
// The arena keeps it current: a new node is listed at its insert, a removed
// one unlisted before its removal. A node handed out for an update is
// unlisted at once (while it still holds the values it was listed under) and
// listed again from its new state before the next lookup, because the update
// happens after the hand-out. Lookups may run in parallel under the arena's
// read lock; only that re-listing writes during a read, and it runs once,
// under its own mutex, before any lookup of the read walks a list.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "index/keyed_lists.hpp"
#include "store/node.hpp"
#include "store/slot_list.hpp"
#include "store/slot_map.hpp"
#include "store/symbols.hpp"

namespace kel {

// One field of a record key: the value of a property (its first member; a
// node without the property is not listed) or the node's workspace (absent
// is a value of its own).
struct KeyField {
    std::optional<Symbol> property;  // nothing: the workspace

    static KeyField workspace() { return KeyField{std::nullopt}; }
    static KeyField of(Symbol property) { return KeyField{property}; }
};

struct RecordKeyDef {
    std::string_view node_type;
    std::vector<KeyField> fields;
    ListOrder order = ListOrder::Slot;
    // Lists only the nodes it accepts; null accepts every node of the type.
    bool (*admits)(const Node&) = nullptr;
};

class RecordIndex {
public:
    explicit RecordIndex(std::vector<RecordKeyDef> defs);

    // After slot `idx` was filled.
    void list(const SlotMap<Node>& nodes, uint32_t idx);
    // Before slot `idx` is emptied.
    void unlist(const SlotMap<Node>& nodes, uint32_t idx);
    // Before the node in slot `idx` is changed in place.
    void hand_out(const SlotMap<Node>& nodes, uint32_t idx);
    void rebuild(const SlotMap<Node>& nodes);
    // Bulk building apart from an arena, as a load does while it decodes:
    // lists `node` as the occupant of slot `idx` (in ascending slot order,
    // as a rebuild does), and later trades the lists built that way for this
    // index's own, which `built` gets back.
    void list_fresh(const Node& node, uint32_t idx) { list_node(node, idx); }
    void swap_lists(RecordIndex& built);

    // The nodes whose type is `node_type`; null when there are none.
    const SlotList* of_type(const SlotMap<Node>& nodes, std::string_view node_type) const;
    // The nodes listed under record key `def` (an index into the definitions)
    // with these field values, one per field; null when there are none.
    const SlotList* find(const SlotMap<Node>& nodes, size_t def,
                         std::initializer_list<std::optional<std::string_view>> values) const;

private:
    template <class F>
    void for_each_listing(const Node& node, F&& f) const;
    void relist_handed_out(const SlotMap<Node>& nodes) const;
    void list_node(const Node& node, uint32_t idx) const;
    void unlist_node(const Node& node, uint32_t idx) const;

    std::vector<RecordKeyDef> defs_;
    std::unordered_map<std::string_view, std::vector<size_t>> defs_by_type_;

    // Mutable for the re-listing of handed-out nodes at the first lookup.
    mutable KeyedLists by_type_;
    mutable std::vector<KeyedLists> by_key_;  // one per definition
    mutable std::unordered_set<uint32_t> handed_out_;
    mutable std::atomic<bool> any_handed_out_{false};
    mutable std::mutex relist_mutex_;
};

// Runs ahead of one list's walk, starting the loads of the rows it will
// visit: first each row's slot, a few rows later the blocks the slot points
// to (properties, workspace). In a large arena the rows lie far apart, and
// this lets their cache misses overlap instead of following one another.
class RowPrefetcher {
public:
    RowPrefetcher(const std::vector<SlotMap<Node>::Slot>& slots, const SlotList::Cursor& walk)
        : slots_(&slots), ahead_(walk) {
        for (size_t i = 0; i < kSlotsAhead; ++i) step();
    }
    // After the walk moved one row on.
    void step() {
        if (!ahead_.done()) {
            const uint32_t idx = ahead_.entry().idx;
            __builtin_prefetch(&(*slots_)[idx]);
            waiting_[slots_started_++ % kWaiting] = idx;
            ahead_.advance();
        }
        if (blocks_started_ < slots_started_ &&
            (slots_started_ - blocks_started_ > kBlocksLag || ahead_.done())) {
            // Listed slots are occupied.
            (*slots_)[waiting_[blocks_started_++ % kWaiting]].value->prefetch();
        }
    }

private:
    // A row's blocks are asked for kBlocksLag rows after its slot, when the
    // slot has had time to arrive; at most that many rows wait in between.
    static constexpr size_t kSlotsAhead = 8, kBlocksLag = 4, kWaiting = 8;
    static_assert(kWaiting > kBlocksLag);

    const std::vector<SlotMap<Node>::Slot>* slots_ = nullptr;
    SlotList::Cursor ahead_;
    uint32_t waiting_[kWaiting];
    size_t slots_started_ = 0, blocks_started_ = 0;
};

// Visits the nodes of several lists of one order as a single list, each slot
// once, in that order: f(key, node) returns false to stop. Null lists are
// empty.
template <class F>
void walk_lists(const SlotMap<Node>& nodes, std::initializer_list<const SlotList*> lists, F&& f) {
    constexpr size_t kMaxLists = 8, kPrefetchFromSlots = size_t{1} << 16;
    SlotList::Cursor cursors[kMaxLists];
    // Only where the arena outgrows the caches: in a small one the rows are
    // at hand, and running ahead would be pure overhead.
    std::optional<RowPrefetcher> ahead[kMaxLists];
    size_t n = 0;
    ListedSlotOrder before;
    const auto& slots = nodes.slots();
    for (const SlotList* list : lists) {
        if (!list || list->empty()) continue;
        if (n == kMaxLists) throw InternalFault("too many lists merged");
        cursors[n] = SlotList::Cursor(*list);
        if (slots.size() >= kPrefetchFromSlots) ahead[n].emplace(slots, cursors[n]);
        ++n;
        before.order = list->order();
    }
    while (true) {
        const ListedSlot* next = nullptr;
        for (size_t i = 0; i < n; ++i) {
            if (!cursors[i].done() && (!next || before(cursors[i].entry(), *next))) next = &cursors[i].entry();
        }
        if (!next) return;
        const uint32_t idx = next->idx;
        for (size_t i = 0; i < n; ++i) {
            if (!cursors[i].done() && cursors[i].entry().idx == idx) {
                cursors[i].advance();
                if (ahead[i]) ahead[i]->step();
            }
        }
        const auto& slot = slots[idx];
        if (!f(NodeKey{idx, slot.version}, *slot.value)) return;
    }
}

}  // namespace kel
