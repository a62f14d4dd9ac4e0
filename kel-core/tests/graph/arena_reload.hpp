// A snapshot load as the random-program tests make it: the same slots and
// versions, each live node first changed by `change`, handed to replace().
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/arena.hpp"

namespace kel {

template <class Change>
void reload_changed(GraphArena& arena, Change&& change) {
    std::vector<SlotMap<Node>::RawSlot> raw;
    for (const auto& slot : arena.nodes.slots()) {
        raw.push_back({slot.value, slot.version});
        if (raw.back().value) change(*raw.back().value);
    }
    std::string error;
    SlotMap<Node> nodes = SlotMap<Node>::from_raw(std::move(raw), error);
    ASSERT_EQ(error, "");
    arena.replace(std::move(nodes), SlotMap<Edge>());
}

}  // namespace kel
