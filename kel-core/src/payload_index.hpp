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
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node.hpp"
#include "slot_map.hpp"

namespace kel {

enum class PayloadScope { Workspace, Developer };

class PayloadIndex {
public:
    PayloadIndex() = default;
    // Moves carry the lists along (their entries do not move, so the
    // positions kept per slot stay valid); the mutex is never shared.
    PayloadIndex(PayloadIndex&& other) noexcept { *this = std::move(other); }
    PayloadIndex& operator=(PayloadIndex&& other) noexcept {
        by_workspace_ = std::move(other.by_workspace_);
        by_developer_ = std::move(other.by_developer_);
        listed_ = std::move(other.listed_);
        changed_ = std::move(other.changed_);
        return *this;
    }

    // Makes slot `idx`'s entries match its current occupant (or its vacancy).
    void sync(const SlotMap<Node>& nodes, uint32_t idx);
    // Marks slot `idx` for re-indexing before the next walk.
    void mark_changed(uint32_t idx);
    void rebuild(const SlotMap<Node>& nodes);

    // Calls f(key, node) for the payload nodes in scope, newest first, until
    // f returns false.
    template <class F>
    void for_each_newest(const SlotMap<Node>& nodes, PayloadScope scope, std::string_view value, F&& f) {
        std::lock_guard lock(mutex_);
        sync_changed(nodes);
        const auto& lists = scope == PayloadScope::Workspace ? by_workspace_ : by_developer_;
        const auto it = lists.find(value);
        if (it == lists.end()) return;
        for (const Position& p : it->second) {
            const auto& slot = nodes.slots()[p.idx];
            if (!f(NodeKey{p.idx, slot.version}, *slot.value)) return;
        }
    }

private:
    struct Position {
        int64_t marker;
        uint32_t idx;
        bool operator<(const Position& o) const { return marker != o.marker ? marker > o.marker : idx < o.idx; }
    };
    using List = std::set<Position>;

    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Lists = std::unordered_map<std::string, List, TextHash, std::equal_to<>>;

    // Where a slot is listed: the list entries (null when not listed) and
    // the marker it is listed under.
    struct Listed {
        Lists::value_type* workspace = nullptr;
        Lists::value_type* developer = nullptr;
        int64_t marker = 0;
        bool changed = false;
    };

    void sync_locked(const SlotMap<Node>& nodes, uint32_t idx);
    void sync_changed(const SlotMap<Node>& nodes);
    static Lists::value_type* add(Lists& lists, std::string_view scope, Position p);
    static void drop(Lists& lists, Lists::value_type* entry, Position p);

    std::mutex mutex_;
    Lists by_workspace_;
    Lists by_developer_;
    std::vector<Listed> listed_;  // by slot index
    std::vector<uint32_t> changed_;
};

}  // namespace kel
