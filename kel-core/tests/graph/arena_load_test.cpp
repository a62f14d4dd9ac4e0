// A load large enough for the indexes to be rebuilt on two threads, or listed
// while the nodes are decoded, gives the same lists as a scan of the loaded
// nodes, and the arena keeps them current through the changes that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "graph/arena.hpp"
#include "graph/arena_reload.hpp"
#include "snapshot/piecewise_source.hpp"
#include "snapshot/snapshot_binary.hpp"

using namespace kel;

namespace {

const std::vector<std::string> kScopes = {"w1", "w2", "w3"};
const std::vector<std::string> kTypes = {"Rule", "KnowledgeItem", "Other"};

Node random_node(std::mt19937& rng) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    Node node;
    node.marker = static_cast<int64_t>(pick(50));  // many ties
    if (pick(3) == 0) node.embedding = std::make_unique<Embedding>();
    if (pick(4) != 0) node.workspace_id = OptionalText(kScopes[pick(kScopes.size())]);
    MapState state;
    if (pick(2) == 0) state.write(1, "payload", "{}");
    if (pick(2) == 0) state.write(1, "developer_id", kScopes[pick(kScopes.size())]);
    if (pick(2) == 0) state.write(1, "semantic_insight", "i");
    if (pick(4) != 0) state.write(1, "node_type", kTypes[pick(kTypes.size())]);
    node.properties = PropertyMap::pack(state);
    return node;
}

// The straightforward answers, from every slot in order.
std::vector<const Node*> scan_payloads(const GraphArena& arena, PayloadScope scope, const std::string& value) {
    std::vector<std::tuple<int64_t, uint32_t, const Node*>> found;
    arena.nodes.for_each([&](NodeKey key, const Node& node) {
        if (!node.properties.value(intern("payload"))) return;
        const auto listed_under = scope == PayloadScope::Workspace ? node.workspace_id.get()
                                                                   : node.properties.value(intern("developer_id"));
        if (listed_under == value) found.emplace_back(-node.marker, key.idx, &node);
    });
    std::sort(found.begin(), found.end());  // newest marker first, ties by slot
    std::vector<const Node*> out;
    for (const auto& f : found) out.push_back(std::get<2>(f));
    return out;
}

void expect_indexes_match_scan(const GraphArena& arena) {
    for (const std::string& value : kScopes) {
        for (const PayloadScope scope : {PayloadScope::Workspace, PayloadScope::Developer}) {
            std::vector<const Node*> walked;
            arena.for_each_payload_node(scope, value, [&](const Node& node, auto&) {
                walked.push_back(&node);
                return true;
            });
            ASSERT_EQ(walked, scan_payloads(arena, scope, value)) << value;
        }
    }
    for (const std::string& type : kTypes) {
        std::vector<uint32_t> listed, scanned;
        if (const SlotList* list = arena.records_of_type(type))
            for (SlotList::Cursor c(*list); !c.done(); c.advance()) listed.push_back(c.entry().idx);
        arena.nodes.for_each([&](NodeKey key, const Node& node) {
            if (node.properties.value(intern("node_type")) == type) scanned.push_back(key.idx);
        });
        ASSERT_EQ(listed, scanned) << type;
    }
    std::vector<uint32_t> insights, scanned;
    arena.retrieval().insights().append_to(insights);
    arena.nodes.for_each([&](NodeKey key, const Node& node) {
        if (node.embedding && node.properties.value(intern("semantic_insight"))) scanned.push_back(key.idx);
    });
    ASSERT_EQ(insights, scanned);
}

// Changes after a load go through the ordinary index paths: update, insert
// and (optionally) remove at random, then compare with the scan again.
void expect_indexes_follow_changes(GraphArena& arena, std::mt19937& rng, bool with_removals) {
    for (int i = 0; i < 200; ++i) {
        const auto idx = static_cast<uint32_t>(1 + rng() % 39999);
        if (Node* node = arena.node_mut(NodeKey{idx, arena.nodes.slots()[idx].version})) *node = random_node(rng);
        if (i % 3 == 0) arena.insert_node(random_node(rng));
        if (with_removals && i % 5 == 0) arena.remove_node(NodeKey{idx + 1, arena.nodes.slots()[idx + 1].version});
    }
    expect_indexes_match_scan(arena);
}

}  // namespace

TEST(ArenaLoad, LargeLoadIndexesMatchTheScanBeforeAndAfterChanges) {
    std::mt19937 rng(11);
    GraphArena arena;
    for (int i = 0; i < 40000; ++i) arena.insert_node(random_node(rng));
    // Vacant slots among the loaded ones.
    for (uint32_t idx = 3; idx < 40000; idx += 7) arena.remove_node(NodeKey{idx, arena.nodes.slots()[idx].version});
    reload_changed(arena, [&](Node& node) {
        if (rng() % 3 == 0) node = random_node(rng);
    });
    expect_indexes_match_scan(arena);
    if (HasFatalFailure()) return;
    expect_indexes_follow_changes(arena, rng, false);
}

namespace {

// 40000 random nodes, every seventh slot from the third vacant.
void fill_randomly(GraphArena& arena, std::mt19937& rng) {
    for (int i = 0; i < 40000; ++i) arena.insert_node(random_node(rng));
    for (uint32_t idx = 3; idx < 40000; idx += 7) arena.remove_node(NodeKey{idx, arena.nodes.slots()[idx].version});
}

std::string random_snapshot(std::mt19937& rng) {
    GraphArena arena;
    fill_randomly(arena, rng);
    return encode_binary_snapshot(arena);
}

}  // namespace

TEST(ArenaLoad, NodesListedWhileDecodingMatchTheScanBeforeAndAfterChanges) {
    std::mt19937 rng(12);
    const std::string bytes = random_snapshot(rng);
    std::string error;
    ListingAlongDecode listing;
    auto slots = decode_binary_snapshot(bytes, error, &listing);
    ASSERT_TRUE(slots) << error;
    ASSERT_TRUE(listing.complete());

    // Replacing a populated arena: none of its lists may survive.
    GraphArena arena;
    fill_randomly(arena, rng);
    arena.replace(std::move(slots->nodes), std::move(slots->edges), listing.payloads, listing.records,
                  listing.retrieval);
    EXPECT_EQ(encode_binary_snapshot(arena), bytes);
    expect_indexes_match_scan(arena);
    if (HasFatalFailure()) return;
    expect_indexes_follow_changes(arena, rng, true);
}

TEST(ArenaLoad, NodesListedWhileTheWorkerReadsAheadMatchTheScan) {
    std::mt19937 rng(14);
    const std::string bytes = random_snapshot(rng);
    // Small chunks, so that the worker reads many of them ahead between
    // stretches of slots, and the decoder reads the ones it did not.
    kel::testing::PiecewiseSource source(bytes, 1000);
    std::string error;
    ListingAlongDecode listing;
    auto slots = decode_binary_snapshot(source, error, &listing, 4096);
    ASSERT_TRUE(slots) << error;
    ASSERT_TRUE(listing.complete());
    GraphArena arena;
    arena.replace(std::move(slots->nodes), std::move(slots->edges), listing.payloads, listing.records,
                  listing.retrieval);
    EXPECT_EQ(encode_binary_snapshot(arena), bytes);
    expect_indexes_match_scan(arena);
}

TEST(ArenaLoad, ListingStopsWithAFailedDecodeAndSkipsSmallLoads) {
    std::mt19937 rng(13);
    const std::string bytes = random_snapshot(rng);
    std::string error;
    // Cut inside the node slots (the worker is stopped while it lists) and
    // inside the edge count (the nodes were all listed, the decode fails).
    for (const size_t cut : {bytes.size() / 3, bytes.size() - 1}) {
        ListingAlongDecode listing;
        EXPECT_FALSE(decode_binary_snapshot(bytes.substr(0, cut), error, &listing)) << cut;
        EXPECT_EQ(listing.complete(), cut == bytes.size() - 1) << cut;
    }
    ListingAlongDecode only_larger_loads(1 << 20);
    EXPECT_TRUE(decode_binary_snapshot(bytes, error, &only_larger_loads));
    EXPECT_FALSE(only_larger_loads.complete());
}
