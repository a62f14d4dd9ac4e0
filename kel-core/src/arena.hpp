// The process's property graph: nodes and edges in two generational slot maps.
#pragma once

#include <string>

#include "edge.hpp"
#include "node.hpp"
#include "slot_map.hpp"

namespace kel {

// Every change goes through insert_node, remove_node, node_mut and replace,
// so that any secondary index kept here has one place to follow it.
class GraphArena {
public:
    SlotMap<Node> nodes;
    SlotMap<Edge> edges;

    NodeKey insert_node(Node node) { return nodes.insert(std::move(node)); }
    // Removes the node's slot; edges and the text index are left alone.
    std::optional<Node> remove_node(NodeKey key) { return nodes.remove(key); }
    // Write access to a live node for updates (new property values, marker).
    Node* node_mut(NodeKey key) { return nodes.get(key); }
    // Replaces the whole content, as a snapshot load does.
    void replace(SlotMap<Node>&& new_nodes, SlotMap<Edge>&& new_edges) {
        nodes = std::move(new_nodes);
        edges = std::move(new_edges);
    }

    // Resolves a caller's key text: the first occupied slot whose key text is
    // byte-equal to `text`. The text is never parsed.
    std::optional<NodeKey> resolve(std::string_view text) const;

    // The JSON snapshot text of the whole arena.
    std::string to_json() const;
};

}  // namespace kel
