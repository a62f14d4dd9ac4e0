// A small arena holding every kind of value both snapshot formats carry.
#pragma once

#include <cmath>
#include <memory>

#include "graph/arena.hpp"
#include "snapshot/snapshot_assembly.hpp"

namespace kel::testing {

inline constexpr uint64_t kCreated = 1733512345678;

inline Node rule_node() {
    MapState m;
    m.write(1, "node_type", "Rule");
    m.write(1, "developer_id", "d");
    m.write(1, "rule_text", "r");
    Node n;
    n.id = kCreated;
    n.marker = static_cast<int64_t>(kCreated);
    n.workspace_id = OptionalText(std::string_view("w"));
    n.properties = PropertyMap::pack(m);
    return n;
}

// No workspace, a position and an embedding, an id above 2^53, a negative
// marker, two actors, and a property holding two members.
inline Node rich_node() {
    MapState m;
    m.write(kCreated, "node_type", "KnowledgeItem");
    m.write(kCreated, "semantic_insight", "first \"quoted\"\n\xC3\xA9");
    m.write(1, "semantic_insight", "second");
    Node n;
    n.id = (uint64_t{1} << 63) + 5;
    n.marker = -42;
    n.spatial = std::array<float, 2>{0.5f, -1e-7f};
    n.embedding = std::make_unique<Embedding>();
    for (size_t i = 0; i < kEmbeddingDims; ++i) (*n.embedding)[i] = static_cast<float>(i) * 0.25f - 3.0f;
    (*n.embedding)[7] = 0.1f;
    n.properties = PropertyMap::pack(m);
    return n;
}

// GraphArena is not movable (it keeps indexes over its slots), hence pointers.
inline std::unique_ptr<GraphArena> sample_arena() {
    auto arena = std::make_unique<GraphArena>();
    GraphArena& a = *arena;
    a.insert_node(rule_node());
    const NodeKey gone = a.insert_node(Node());
    const NodeKey rich = a.insert_node(rich_node());
    a.insert_node(Node());  // empty property map
    a.remove_node(gone);
    const NodeKey first{1, 1};
    a.edges.insert(Edge{first, rich, EdgeType::Generic, 0.1f});
    a.edges.insert(Edge{rich, first, EdgeType::PathogenLink, -2.5f});
    const NodeKey removed_edge = a.edges.insert(Edge{first, first, EdgeType::Generic, 1.0f});
    a.edges.insert(Edge{rich, rich, EdgeType::Trajectory, 1e20f});
    a.edges.insert(Edge{NodeKey{9, 3}, first, EdgeType::TestResult, 0.0f});
    a.edges.remove(removed_edge);
    return arena;
}

inline std::unique_ptr<GraphArena> install(ArenaSlots&& slots) {
    auto a = std::make_unique<GraphArena>();
    a->replace(std::move(slots.nodes), std::move(slots.edges));
    return a;
}

}  // namespace kel::testing
