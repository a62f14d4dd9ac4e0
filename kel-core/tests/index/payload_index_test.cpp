/*
 * Checks that PayloadIndex keeps the memo a walk callback fills for each node until mark_changed
 * names the node's slot, and that a budget of zero drops every memo between walks. walk() fills an
 * empty memo with the node's marker and reports the memo's value, so a stale memo would show as an
 * old marker.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/payload_index.hpp"

using namespace kel;

namespace {

Node log_node(int64_t marker, std::string_view workspace) {
    Node node;
    node.marker = marker;
    node.workspace_id = OptionalText(workspace);
    MapState state;
    state.write(1, "payload", "[" + std::to_string(marker) + "]");
    node.properties = PropertyMap::pack(state);
    return node;
}

struct Walk {
    std::vector<int64_t> markers;
    int filled = 0;
};

// Walks workspace "w", filling every empty memo with the node's marker.
Walk walk(PayloadIndex& index, const SlotMap<Node>& nodes) {
    Walk w;
    index.for_each_newest(nodes, PayloadScope::Workspace, "w", [&](const Node& node, PayloadIndex::Memo& memo) {
        if (!memo) {
            memo = std::make_unique<std::vector<std::string>>(1, std::to_string(node.marker));
            ++w.filled;
        }
        w.markers.push_back(std::stoll(memo->front()));
        return true;
    });
    return w;
}

}  // namespace

TEST(PayloadIndex, MemosAreKeptUntilTheNodeChanges) {
    SlotMap<Node> nodes;
    for (int64_t m : {3, 1, 2}) nodes.insert(log_node(m, "w"));
    PayloadIndex index;
    index.rebuild(nodes);

    EXPECT_EQ(walk(index, nodes).filled, 3);
    const Walk again = walk(index, nodes);
    EXPECT_EQ(again.filled, 0);
    EXPECT_EQ(again.markers, (std::vector<int64_t>{3, 2, 1}));

    // A node handed out for an update is re-indexed, and its memo dropped.
    nodes.get(NodeKey{2, 1})->marker = 9;
    // Slot 2 held marker 1; only its memo is refilled, and it moves to the front: 9, 3, 2.
    index.mark_changed(2);
    const Walk changed = walk(index, nodes);
    EXPECT_EQ(changed.filled, 1);
    EXPECT_EQ(changed.markers, (std::vector<int64_t>{9, 3, 2}));
}

TEST(PayloadIndex, MemosOverTheBudgetAreDropped) {
    SlotMap<Node> nodes;
    for (int64_t m : {1, 2, 3, 4}) nodes.insert(log_node(m, "w"));
    // With budget 0 the second walk refills all four memos, still listing newest first.
    PayloadIndex index(0);
    index.rebuild(nodes);
    EXPECT_EQ(walk(index, nodes).filled, 4);
    const Walk again = walk(index, nodes);
    EXPECT_EQ(again.filled, 4);
    EXPECT_EQ(again.markers, (std::vector<int64_t>{4, 3, 2, 1}));
}
