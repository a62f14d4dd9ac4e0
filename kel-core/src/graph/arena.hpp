// graph/: the arena, which keeps the indexes of index/ in step with every
// change to its nodes, and the listings made over it. Includes json/, store/,
// vector/, index/ and text/, never snapshot/ (scripts/check_layering.py).
//
// The process's property graph: nodes and edges in two generational slot maps.
#pragma once

#include <string>

#include "index/payload_index.hpp"
#include "index/record_keys.hpp"
#include "index/retrieval_index.hpp"
#include "store/change_recorder.hpp"
#include "store/edge.hpp"
#include "store/node.hpp"
#include "store/slot_map.hpp"

namespace kel {

// Every change goes through insert_node, remove_node, node_mut and replace,
// so that any secondary index kept here has one place to follow it.
class GraphArena {
public:
    SlotMap<Node> nodes;
    SlotMap<Edge> edges;

    NodeKey insert_node(Node node) {
        const NodeKey key = nodes.insert(std::move(node));
        payloads_.sync(nodes, key.idx);
        records_.list(nodes, key.idx);
        retrieval_.list(*nodes.get(key), key.idx);
        if (recorder_) recorder_->node_inserted(key);
        return key;
    }
    // Removes the node's slot; edges and the text index are left alone.
    std::optional<Node> remove_node(NodeKey key) {
        if (nodes.contains(key)) records_.unlist(nodes, key.idx);
        std::optional<Node> removed = nodes.remove(key);
        if (removed) {
            payloads_.sync(nodes, key.idx);
            retrieval_.unlist(*removed, key.idx);
            if (recorder_) recorder_->node_removed(key);
        }
        return removed;
    }
    // Write access to a live node for updates (new property values, marker).
    // The node is re-indexed at the next listing, so finish the update first.
    Node* node_mut(NodeKey key) {
        Node* node = nodes.get(key);
        if (node) {
            payloads_.mark_changed(key.idx);
            records_.hand_out(nodes, key.idx);
            retrieval_.unlist_until_read(*node, key.idx);
            if (recorder_) recorder_->node_changed(key);
        }
        return node;
    }
    // Replaces the whole content, as a snapshot load does. The previous
    // content is swapped into the arguments, so that the caller can free it
    // after letting go of the arena's lock.
    void replace(SlotMap<Node>&& new_nodes, SlotMap<Edge>&& new_edges);
    // The same with the indexes of `new_nodes` already built, as a load
    // builds them while decoding. The previous ones are swapped into the
    // arguments too.
    void replace(SlotMap<Node>&& new_nodes, SlotMap<Edge>&& new_edges, PayloadIndex& payloads,
                 RecordIndex& records, RetrievalIndex& retrieval);

    // The typed nodes of one type, or listed under a record key with these
    // field values (see record_keys.hpp); null when there are none.
    const SlotList* records_of_type(std::string_view type) const { return records_.of_type(nodes, type); }
    const SlotList* records(RecordKey key, std::initializer_list<std::optional<std::string_view>> values) const {
        return records_.find(nodes, static_cast<size_t>(key), values);
    }

    // Calls f(node, memo) for the nodes with a `payload` whose workspace (or
    // first `developer_id` value) is `value`: newest marker first, equal
    // markers in slot order; stops when f returns false. The memo keeps the
    // node's rewritten payload texts between calls (see payload_index.hpp).
    template <class F>
    void for_each_payload_node(PayloadScope scope, std::string_view value, F&& f) const {
        payloads_.for_each_newest(nodes, scope, value, std::forward<F>(f));
    }

    // The groups of embedded and scoped nodes, current (see retrieval_index.hpp).
    const RetrievalIndex& retrieval() const {
        retrieval_.catch_up(nodes);
        return retrieval_;
    }

    // Resolves a caller's key text: the first occupied slot whose key text is
    // byte-equal to `text`. The text is never parsed.
    std::optional<NodeKey> resolve(std::string_view text) const;

    // The JSON snapshot text of the whole arena.
    std::string to_json() const;

    // Attaches the recorder that hears every change from now on (null: none).
    void set_recorder(ChangeRecorder* recorder) { recorder_ = recorder; }
    ChangeRecorder* recorder() const { return recorder_; }
    // Called by the write lock's guard as it lets go (see guarded.hpp).
    void write_ends() {
        if (recorder_) recorder_->write_ends();
    }
    // Asked by the write lock's guard as it is taken (see guarded.hpp).
    std::optional<std::string> write_refusal() const {
        return recorder_ ? recorder_->write_refusal() : std::nullopt;
    }

private:
    ChangeRecorder* recorder_ = nullptr;
    // Kept current lazily (see payload_index.hpp), hence mutable.
    mutable PayloadIndex payloads_;
    RecordIndex records_{record_key_defs()};
    mutable RetrievalIndex retrieval_;
};

}  // namespace kel
