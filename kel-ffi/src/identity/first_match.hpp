// The walk that lookups by property share: occupied slots in ascending index,
// stopping at the first node the predicate accepts.
#pragma once

#include <cstdint>
#include <optional>

#include "arena.hpp"

namespace kel {

template <class Predicate>
std::optional<NodeKey> first_match(const GraphArena& arena, Predicate&& accepts) {
    const auto& slots = arena.nodes.slots();
    for (size_t i = 1; i < slots.size(); ++i) {
        const auto& slot = slots[i];
        if (slot.value && accepts(*slot.value)) return NodeKey{static_cast<uint32_t>(i), slot.version};
    }
    return std::nullopt;
}

}  // namespace kel
