// The graph's node record and its key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/optional_text.hpp"
#include "store/property_map.hpp"

namespace kel {

inline constexpr size_t kEmbeddingDims = 768;

// Generational key of a slot: index and the slot's version at insertion.
struct NodeKey {
    uint32_t idx = 0;
    uint32_t version = 0;
    bool operator==(const NodeKey&) const = default;
};

// "NodeKey(<idx>v<version>)", the only form of a key that crosses the API.
std::string key_text(NodeKey key);
// Appends the key text to `out` without a temporary.
void append_key_text(std::string& out, NodeKey key);
// The key whose text is exactly `text`, if any: only canonical texts (no
// leading zeros, signs or blanks) name a key.
std::optional<NodeKey> key_from_text(std::string_view text);

using Embedding = std::array<float, kEmbeddingDims>;

// Every slot of the arena holds one, so its size counts a million times over:
// eight-byte fields first, the twelve-byte `spatial` last, no padding between.
struct Node {
    uint64_t id = 0;
    OptionalText workspace_id;
    int64_t marker = 0;
    std::unique_ptr<Embedding> embedding;  // null when the node has none
    PropertyMap properties;
    std::optional<std::array<float, 2>> spatial;

    // Starts loading the blocks that scans read: properties and workspace.
    void prefetch() const {
        properties.prefetch();
        workspace_id.prefetch();
    }

    Node() = default;
    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;
    Node(const Node& o)
        : id(o.id), workspace_id(o.workspace_id), marker(o.marker),
          embedding(o.embedding ? std::make_unique<Embedding>(*o.embedding) : nullptr),
          properties(o.properties), spatial(o.spatial) {}
};

static_assert(sizeof(Node) == 56, "a node's fields pack into 56 bytes");

}  // namespace kel
