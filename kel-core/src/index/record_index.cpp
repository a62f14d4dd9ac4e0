#include "index/record_index.hpp"

#include <cstring>

namespace kel {
namespace {

const Symbol kNodeType = intern("node_type");

// Fields are joined so that no two value tuples share a text: absent is one
// zero byte, a value is a one byte, its 32-bit length and its bytes.
void append_field(std::string& key, std::optional<std::string_view> value) {
    if (!value) {
        key.push_back('\0');
        return;
    }
    key.push_back('\1');
    const auto n = static_cast<uint32_t>(value->size());
    char length[sizeof n];
    std::memcpy(length, &n, sizeof n);
    key.append(length, sizeof n);
    key.append(*value);
}

}  // namespace

RecordIndex::RecordIndex(std::vector<RecordKeyDef> defs) : defs_(std::move(defs)), by_key_(defs_.size()) {
    for (size_t d = 0; d < defs_.size(); ++d) defs_by_type_[defs_[d].node_type].push_back(d);
}

// Calls f(lists, key text, order) for every list the node belongs in.
template <class F>
void RecordIndex::for_each_listing(const Node& node, F&& f) const {
    const auto type = node.properties.value(kNodeType);
    if (!type) return;
    f(by_type_, *type, ListOrder::Slot);
    const auto defs = defs_by_type_.find(*type);
    if (defs == defs_by_type_.end()) return;
    // Reused: keys of two fields outgrow a string's inline buffer, and one
    // allocation per insert for them would be pure overhead.
    thread_local std::string t_key;
    std::string& key = t_key;  // one look-up of this thread's copy, not one per use
    for (const size_t d : defs->second) {
        const RecordKeyDef& def = defs_[d];
        if (def.admits && !def.admits(node)) continue;
        key.clear();
        bool complete = true;
        for (const KeyField& field : def.fields) {
            const auto value = field.property ? node.properties.value(*field.property) : node.workspace_id.get();
            if (field.property && !value) {
                complete = false;
                break;
            }
            append_field(key, value);
        }
        if (complete) f(by_key_[d], key, def.order);
    }
}

void RecordIndex::list_node(const Node& node, uint32_t idx) const {
    for_each_listing(node, [&](KeyedLists& lists, std::string_view key, ListOrder order) {
        lists.find_or_add(key, order).insert(ListedSlot{node.marker, idx});
    });
}

void RecordIndex::unlist_node(const Node& node, uint32_t idx) const {
    for_each_listing(node, [&](KeyedLists& lists, std::string_view key, ListOrder) {
        SlotList* list = lists.find(key);
        if (!list) throw InternalFault("record index lost a list");
        if (!list->erase(ListedSlot{node.marker, idx})) throw InternalFault("record index lost a listing");
        if (list->empty()) lists.erase(key);
    });
}

void RecordIndex::list(const SlotMap<Node>& nodes, uint32_t idx) { list_node(*nodes.slots()[idx].value, idx); }

void RecordIndex::unlist(const SlotMap<Node>& nodes, uint32_t idx) {
    // A handed-out node is unlisted already.
    if (handed_out_.erase(idx) > 0) return;
    unlist_node(*nodes.slots()[idx].value, idx);
}

void RecordIndex::hand_out(const SlotMap<Node>& nodes, uint32_t idx) {
    if (!handed_out_.insert(idx).second) return;
    unlist_node(*nodes.slots()[idx].value, idx);
    any_handed_out_.store(true, std::memory_order_release);
}

void RecordIndex::rebuild(const SlotMap<Node>& nodes) {
    by_type_.clear();
    for (KeyedLists& lists : by_key_) lists.clear();
    handed_out_.clear();
    any_handed_out_.store(false, std::memory_order_release);
    nodes.for_each([&](NodeKey key, const Node& node) { list_node(node, key.idx); });
}

void RecordIndex::swap_lists(RecordIndex& built) {
    std::swap(by_type_, built.by_type_);
    std::swap(by_key_, built.by_key_);
    std::swap(handed_out_, built.handed_out_);
    const bool mine = any_handed_out_.load(std::memory_order_relaxed);
    any_handed_out_.store(built.any_handed_out_.load(std::memory_order_relaxed), std::memory_order_release);
    built.any_handed_out_.store(mine, std::memory_order_relaxed);
}

void RecordIndex::relist_handed_out(const SlotMap<Node>& nodes) const {
    // Hand-outs happen under the arena's write lock only, so once a lookup
    // of this read has re-listed them, the flag stays clear until the read ends.
    if (!any_handed_out_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(relist_mutex_);
    if (!any_handed_out_.load(std::memory_order_relaxed)) return;
    for (const uint32_t idx : handed_out_) list_node(*nodes.slots()[idx].value, idx);
    handed_out_.clear();
    any_handed_out_.store(false, std::memory_order_release);
}

const SlotList* RecordIndex::of_type(const SlotMap<Node>& nodes, std::string_view node_type) const {
    relist_handed_out(nodes);
    return by_type_.find(node_type);
}

const SlotList* RecordIndex::find(const SlotMap<Node>& nodes, size_t def,
                                  std::initializer_list<std::optional<std::string_view>> values) const {
    relist_handed_out(nodes);
    const RecordKeyDef& d = defs_.at(def);
    if (values.size() != d.fields.size()) throw InternalFault("record key looked up with the wrong field count");
    // Reused, as in for_each_listing: a token hash outgrows a string's
    // inline buffer, and a lookup should not allocate.
    thread_local std::string t_key;
    std::string& key = t_key;
    key.clear();
    size_t i = 0;
    for (const auto& value : values) {
        if (d.fields[i++].property && !value) return nullptr;  // property keys are never absent
        append_field(key, value);
    }
    return by_key_[def].find(key);
}

}  // namespace kel
