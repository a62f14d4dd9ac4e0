// Where the nodes that carry a `payload` are: per workspace and per developer
// (the first value of `developer_id`), each list in listing order, newest
// marker first and, among equal markers, lower slot first. This turns "the
// newest N payloads of one workspace" into a short walk instead of a scan.
//
// The arena keeps it current: inserts and removals re-index their slot at
// once; a slot handed out for an update is only marked, and re-indexed from
// the node's state at the next walk, because the update happens after the
// hand-out. Walks may run under the arena's read lock, so the index guards
// its own state with a mutex.
//
// Each listed slot can also keep the rewritten texts of its payload values,
// filled by the first walk that needs them and dropped whenever the slot is
// re-indexed; a byte budget bounds them all, since a fetch that returns the
// newest values again should not parse them again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/node.hpp"
#include "store/slot_list.hpp"
#include "store/slot_map.hpp"

namespace kel {

enum class PayloadScope { Workspace, Developer };

class PayloadIndex {
public:
    // Moves carry the lists along (their entries do not move, so the
    // positions kept per slot stay valid); the mutex is never shared.
    PayloadIndex(PayloadIndex&& other) noexcept { *this = std::move(other); }
    PayloadIndex& operator=(PayloadIndex&& other) noexcept {
        by_workspace_ = std::move(other.by_workspace_);
        by_developer_ = std::move(other.by_developer_);
        listed_ = std::move(other.listed_);
        changed_ = std::move(other.changed_);
        memo_bytes_ = other.memo_bytes_;
        memo_budget_ = other.memo_budget_;
        return *this;
    }

    // Makes slot `idx`'s entries match its current occupant (or its vacancy).
    void sync(const SlotMap<Node>& nodes, uint32_t idx);
    // Marks slot `idx` for re-indexing before the next walk.
    void mark_changed(uint32_t idx);
    void rebuild(const SlotMap<Node>& nodes);
    // Bulk building of an index not yet shared with any reader, as a load
    // does while it decodes: lists `node` as the occupant of slot `idx`.
    void list_fresh(const Node& node, uint32_t idx);

    // The kept texts of one slot's payload values; null until a walk fills it.
    using Memo = std::unique_ptr<std::vector<std::string>>;
    static constexpr size_t kDefaultMemoBudget = size_t{32} << 20;  // bytes

    explicit PayloadIndex(size_t memo_budget = kDefaultMemoBudget) : memo_budget_(memo_budget) {}

    // Calls f(node, memo) for the payload nodes in scope, newest first, until
    // f returns false. f may fill an empty memo.
    template <class F>
    void for_each_newest(const SlotMap<Node>& nodes, PayloadScope scope, std::string_view value, F&& f) {
        std::lock_guard lock(mutex_);
        sync_changed(nodes);
        const auto& lists = scope == PayloadScope::Workspace ? by_workspace_ : by_developer_;
        const auto it = lists.find(value);
        if (it == lists.end()) return;
        for (SlotList::Cursor c(it->second); !c.done(); c.advance()) {
            const uint32_t idx = c.entry().idx;
            Memo& memo = listed_[idx].memo;
            const bool was_empty = !memo;
            const bool go_on = f(*nodes.slots()[idx].value, memo);
            if (was_empty && memo) account_memo(idx);
            if (!go_on) return;
        }
    }

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Lists = std::unordered_map<std::string, SlotList, TextHash, std::equal_to<>>;

    // Where a slot is listed: the list entries (null when not listed) and
    // the marker it is listed under.
    struct Listed {
        Lists::value_type* workspace = nullptr;
        Lists::value_type* developer = nullptr;
        int64_t marker = 0;
        bool changed = false;
        Memo memo;
    };

    void sync_locked(const SlotMap<Node>& nodes, uint32_t idx);
    // Lists a node with a payload, noting where in `l` (which must be clear).
    void list_into(const Node& node, Listed& l, uint32_t idx);
    void sync_changed(const SlotMap<Node>& nodes);
    void account_memo(uint32_t idx);
    static size_t memo_size(const std::vector<std::string>& texts);
    static Lists::value_type* add(Lists& lists, std::string_view scope, ListedSlot entry);
    static void drop(Lists& lists, Lists::value_type* list, ListedSlot entry);

    std::mutex mutex_;
    Lists by_workspace_;
    Lists by_developer_;
    std::vector<Listed> listed_;  // by slot index
    std::vector<uint32_t> changed_;
    size_t memo_bytes_ = 0;  // held by all memos
    size_t memo_budget_;
};

}  // namespace kel
