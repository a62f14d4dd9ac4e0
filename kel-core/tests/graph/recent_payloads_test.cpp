/*
 * Checks recent_payloads against a scan that parses every payload of every node in the scope,
 * keeps the `limit` newest by marker and returns them oldest first. RandomArena changes the arena
 * only through insert_node, remove_node, node_mut and reload_changed, and expect_same_as_scan
 * compares every workspace and developer value at four limits after each step. Two fixed tests
 * cover several handed-out nodes written before any listing, and the exact order, cut and tie
 * rules on five hand-built nodes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "graph/arena.hpp"
#include "graph/arena_reload.hpp"
#include "graph/recent_payloads.hpp"
#include "json/json_canonical.hpp"

using namespace kel;

namespace {

// "W1" differs from "w1" only in case; the scan compares exactly, so a listing that folded case
// would disagree with it.
const std::vector<std::string> kWorkspaces = {"w1", "w2", "W1", "GLOBAL"};
const std::vector<std::string> kDevelopers = {"d1", "d2", "SYSTEM"};

// The listing done the straightforward way: scan every slot, parse every
// payload value, stable sort newest first, keep `limit`, reverse.
std::vector<std::string> scanned(const GraphArena& arena, PayloadScope scope, std::string_view value, uint64_t limit) {
    const Symbol payload = intern("payload");
    const Symbol developer = intern("developer_id");
    std::vector<std::pair<int64_t, std::string>> entries;
    arena.nodes.for_each([&](NodeKey, const Node& node) {
        const auto have = scope == PayloadScope::Workspace ? node.workspace_id.get() : node.properties.value(developer);
        // A node without the scope's value never matches, and the match is exact byte equality.
        if (!have || *have != value) return;
        const auto members = node.properties.members(payload);
        if (!members) return;
        for (const auto text : *members) {
            // Text that does not parse is dropped before the cut, so it never takes one of the
            // `limit` places; the listing must give canonical() of the parsed value, not the
            // stored text.
            if (auto parsed = parse_json(text)) entries.emplace_back(node.marker, canonical(*parsed));
        }
    });
    // The stable sort keeps for_each order among equal markers, so ties stay in slot order and in
    // member order; reversing after the cut puts the oldest kept entry first.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (entries.size() > limit) entries.resize(limit);
    std::vector<std::string> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(it->second);
    return out;
}

std::vector<std::string> listed(const GraphArena& arena, PayloadScope scope, std::string_view value, uint64_t limit) {
    return recent_payloads(arena, scope, value, limit);
}

class RandomArena {
public:
    explicit RandomArena(uint32_t seed) : rng_(seed) {}

    // Cases 0 and 2 are not valid JSON, two picks in six; serial_ makes every valid payload
    // distinct, so a dropped or repeated entry shows in the comparison.
    std::string payload_text() {
        switch (pick(6)) {
            case 0: return "not json";
            case 1: return "{\"b\": " + std::to_string(serial_++) + ", \"a\": 1.50}";
            case 2: return "{";
            default: return "[" + std::to_string(serial_++) + "]";
        }
    }

    Node make_node() {
        Node node;
        node.marker = static_cast<int64_t>(pick(6));  // few markers: many ties
        node.id = static_cast<uint64_t>(node.marker);
        if (pick(5) != 0) node.workspace_id = OptionalText(kWorkspaces[pick(kWorkspaces.size())]);
        MapState state;
        if (pick(6) != 0) {
            // Usually one payload; when pick(4) gives 0 the count is 1 plus pick(3), e.g. pick(3)
            // = 2 gives three writes and three members.
            for (size_t n = 1 + (pick(4) == 0 ? pick(3) : 0); n > 0; --n) state.write(1, "payload", payload_text());
        }
        if (pick(4) != 0) state.write(1, "developer_id", kDevelopers[pick(kDevelopers.size())]);
        if (pick(3) == 0) state.write(1, "node_type", "Other");
        node.properties = PropertyMap::pack(state);
        return node;
    }

    void update(Node& node) {
        // Each case changes one input of the listing: the order key, either scope value, or the
        // payload members.
        switch (pick(4)) {
            case 0: node.marker = static_cast<int64_t>(pick(6)); break;
            case 1: node.workspace_id = OptionalText(kWorkspaces[pick(kWorkspaces.size())]); break;
            case 2: node.properties.write(1, "payload", payload_text()); break;
            default: node.properties.write(1, "developer_id", kDevelopers[pick(kDevelopers.size())]); break;
        }
    }

    // One random change through the arena's entry points.
    void step(GraphArena& arena) {
        std::vector<NodeKey> live;
        arena.nodes.for_each([&](NodeKey k, const Node&) { live.push_back(k); });
        // op 0–9 inserts, 10–13 removes, 14–18 updates through node_mut and 19 reloads, about 50,
        // 20, 25 and 5 percent; an empty arena always inserts, as the other branches need a live
        // key.
        const size_t op = pick(20);
        if (live.empty() || op < 10) {
            arena.insert_node(make_node());
        } else if (op < 14) {
            arena.remove_node(live[pick(live.size())]);
        } else if (op < 19) {
            update(*arena.node_mut(live[pick(live.size())]));
        } else {
            reload(arena);
        }
    }

    // A snapshot load: the same slots, with changed nodes.
    void reload(GraphArena& arena) {
        // reload_changed passes every live node through update before replace(), so a whole
        // replacement must give the same listing as the scan.
        reload_changed(arena, [&](Node& node) { update(node); });
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

private:
    std::mt19937 rng_;
    int serial_ = 0;
};

void expect_same_as_scan(const GraphArena& arena, const std::string& where) {
    // Limit 0 must list nothing; 1 and 5 cut inside groups of tied markers, since markers take
    // only six values.
    for (const uint64_t limit : {0u, 1u, 5u, 1000u}) {
        for (const std::string& w : kWorkspaces) {
            ASSERT_EQ(listed(arena, PayloadScope::Workspace, w, limit), scanned(arena, PayloadScope::Workspace, w, limit))
                << where << " workspace " << w << " limit " << limit;
        }
        for (const std::string& d : kDevelopers) {
            ASSERT_EQ(listed(arena, PayloadScope::Developer, d, limit), scanned(arena, PayloadScope::Developer, d, limit))
                << where << " developer " << d << " limit " << limit;
        }
    }
}

}  // namespace

TEST(RecentPayloads, MatchesFullScanOnRandomChanges) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        GraphArena arena;
        RandomArena random(seed);
        for (int i = 0; i < 150; ++i) {
            random.step(arena);
            expect_same_as_scan(arena, "seed " + std::to_string(seed) + " step " + std::to_string(i));
            // Stops at the first fatal mismatch, whose message carries the seed and step.
            if (HasFatalFailure()) return;
        }
    }
}

// Several updates handed out before any listing: each node is re-indexed
// from its final state.
TEST(RecentPayloads, UpdatesHandedOutTogether) {
    GraphArena arena;
    RandomArena random(99);
    std::vector<NodeKey> keys;
    for (int i = 0; i < 40; ++i) keys.push_back(arena.insert_node(random.make_node()));
    std::vector<Node*> handed;
    for (const NodeKey k : keys) handed.push_back(arena.node_mut(k));
    // All 40 pointers are taken before any write, and each node is written twice.
    for (Node* n : handed) {
        random.update(*n);
        random.update(*n);
    }
    expect_same_as_scan(arena, "after updates");
}

TEST(RecentPayloads, OrderLimitAndTies) {
    GraphArena arena;
    const auto add = [&](int64_t marker, std::initializer_list<std::string_view> payloads) {
        Node node;
        node.marker = marker;
        node.workspace_id = OptionalText(std::string_view("w"));
        MapState state;
        for (const auto p : payloads) state.write(1, "payload", p);
        node.properties = PropertyMap::pack(state);
        return arena.insert_node(std::move(node));
    };
    // Newest first the kept entries are [4] (9), then 2 and "x" from the second node, then 3 (7),
    // then 1 (5); "oops" does not parse. Reversed this gives text(100), and text(3) keeps [4], 2,
    // "x".
    add(5, {"1"});
    add(7, {"\"x\"", "2"});  // two members: newest first within the node
    add(7, {"3"});           // same marker, higher slot: earlier in the sorted list
    add(6, {"oops"});
    add(9, {"[4]"});
    const auto text = [&](uint64_t limit) {
        std::string out;
        for (const std::string& j : recent_payloads(arena, PayloadScope::Workspace, "w", limit)) out += j + " ";
        return out;
    };
    EXPECT_EQ(text(100), "1 3 \"x\" 2 [4] ");
    EXPECT_EQ(text(3), "\"x\" 2 [4] ");
    EXPECT_EQ(text(0), "");
    EXPECT_TRUE(recent_payloads(arena, PayloadScope::Workspace, "W", 5).empty());
}
