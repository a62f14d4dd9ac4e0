// The process's property graph: nodes and edges in two generational slot maps.
#pragma once

#include <string>

#include "edge.hpp"
#include "node.hpp"
#include "slot_map.hpp"

namespace kel {

class GraphArena {
public:
    SlotMap<Node> nodes;
    SlotMap<Edge> edges;

    NodeKey insert_node(Node node) { return nodes.insert(std::move(node)); }
    // Removes the node's slot; edges and the text index are left alone.
    std::optional<Node> remove_node(NodeKey key) { return nodes.remove(key); }

    // Resolves a caller's key text: the first occupied slot whose key text is
    // byte-equal to `text`. The text is never parsed.
    std::optional<NodeKey> resolve(std::string_view text) const;

    // The JSON snapshot text of the whole arena.
    std::string to_json() const;
};

}  // namespace kel
