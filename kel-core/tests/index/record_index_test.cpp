/*
 * Checks the arena's record lists against a direct scan of its nodes: the per-type lists from
 * records_of_type and the keyed lists from records() for each definition in record_key_defs(),
 * over every combination of the test's field values. Program makes random nodes and changes; the
 * random test drives insert, remove, node_mut hand-outs and replace() and compares after every
 * step. Fixed tests cover merged walks over several lists, walks over a 70000-node arena including
 * an early stop, marker ties in newest-first lists, and four threads making the first lookup after
 * hand-outs at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "graph/arena.hpp"

using namespace kel;

namespace {

using Value = std::optional<std::string>;

// nullopt means no node_type is written, so such a node belongs to no type list.
const std::vector<Value> kTypes = {std::nullopt, "Rule", "ProactiveInsight", "KnowledgeItem", "DeveloperAccount"};
// Values include absent and the empty text: a field holding "" must not be listed as a missing
// one.
const std::vector<Value> kTexts = {std::nullopt, "", "a", "b", "GLOBAL"};
// Valid and invalid JSON and both delivered flags, so any admits check that reads insight_json
// meets each case.
const std::vector<std::string> kInsights = {"{\"text\":1}", "{\"delivered\":true}", "{\"delivered\":false}", "[",
                                            "null"};

struct Program {
    std::mt19937 rng;
    explicit Program(unsigned seed) : rng(seed) {}
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    template <class T>
    const T& any(const std::vector<T>& v) { return v[pick(v.size())]; }

    // Adds one value to a few properties (as a first value or a second one)
    // and may move the node's workspace or marker.
    void change(Node& node) {
        MapState state = node.properties.unpack();
        const uint64_t actor = 1 + pick(2);
        if (const Value& t = any(kTypes)) state.write(actor, "node_type", *t);
        for (const char* name : {"developer_id", "token_hash"}) {
            // Each of the two properties is written half the time when the picked value is
            // present.
            if (const Value& v = any(kTexts); v && pick(2)) state.write(actor, name, *v);
        }
        if (pick(2)) state.write(actor, "insight_json", any(kInsights));
        node.properties = PropertyMap::pack(state);
        // OptionalText(nullopt) clears the workspace, so workspace fields also meet absent values.
        if (pick(3) == 0) node.workspace_id = OptionalText(any(kTexts));
        if (pick(3) == 0) node.marker = static_cast<int64_t>(pick(4));
    }

    Node fresh() {
        Node node;
        node.marker = static_cast<int64_t>(pick(4));  // few markers: many ties
        node.workspace_id = OptionalText(any(kTexts));
        change(node);
        return node;
    }
};

// Gives the form that property values and records() keys are compared in.
std::optional<std::string_view> view(const Value& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

std::vector<uint32_t> walked(const SlotMap<Node>& nodes, const SlotList* list) {
    std::vector<uint32_t> out;
    walk_lists(nodes, {list}, [&](NodeKey key, const Node&) {
        out.push_back(key.idx);
        return true;
    });
    return out;
}

// The straightforward scan: every node of the definition's type that it
// admits and whose fields hold `values`, in the definition's order.
std::vector<uint32_t> scanned(const SlotMap<Node>& nodes, const RecordKeyDef& def, const std::vector<Value>& values) {
    const Symbol node_type = intern("node_type");
    std::vector<std::pair<int64_t, uint32_t>> found;
    nodes.for_each([&](NodeKey key, const Node& node) {
        // Nodes of other types, or that admits rejects, are never listed under the definition.
        if (node.properties.value(node_type) != def.node_type) return;
        if (def.admits && !def.admits(node)) return;
        for (size_t f = 0; f < def.fields.size(); ++f) {
            const auto actual =
                def.fields[f].property ? node.properties.value(*def.fields[f].property) : node.workspace_id.get();
            // A property field must be present to match; a workspace field that is absent matches
            // only an absent value.
            if (def.fields[f].property && !actual) return;
            if (actual != view(values[f])) return;
        }
        found.emplace_back(node.marker, key.idx);
    });
    // Slot order is for_each order; the stable sort keeps it among equal markers, e.g. markers 5,
    // 7, 5 in slots 1, 2, 3 give 2, 1, 3.
    if (def.order == ListOrder::NewestFirst) {
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    }
    std::vector<uint32_t> out;
    for (const auto& f : found) out.push_back(f.second);
    return out;
}

// Every value tuple of the definition's fields over the test's texts.
std::vector<std::vector<Value>> tuples(size_t fields) {
    // One empty tuple to start, so a definition without fields gets the single key {}; each field
    // multiplies by five, so two fields give 25 tuples.
    std::vector<std::vector<Value>> out = {{}};
    for (size_t f = 0; f < fields; ++f) {
        std::vector<std::vector<Value>> longer;
        for (const auto& t : out) {
            for (const Value& v : kTexts) {
                longer.push_back(t);
                longer.back().push_back(v);
            }
        }
        out = std::move(longer);
    }
    return out;
}

void expect_matches_scan(const GraphArena& arena, int step) {
    for (const Value& type : kTypes) {
        // nullopt names no type to look up.
        if (!type) continue;
        std::vector<uint32_t> expected;
        arena.nodes.for_each([&](NodeKey key, const Node& node) {
            if (node.properties.value(intern("node_type")) == view(type)) expected.push_back(key.idx);
        });
        ASSERT_EQ(walked(arena.nodes, arena.records_of_type(*type)), expected) << "type " << *type << " step " << step;
    }
    const auto defs = record_key_defs();
    for (size_t d = 0; d < defs.size(); ++d) {
        // Definitions for types no node here can carry are skipped.
        if (std::find(kTypes.begin(), kTypes.end(), Value(std::string(defs[d].node_type))) == kTypes.end()) continue;
        for (const auto& values : tuples(defs[d].fields.size())) {
            const SlotList* list = nullptr;
            // The cast uses the position d in record_key_defs() as the RecordKey value.
            if (values.empty()) list = arena.records(static_cast<RecordKey>(d), {});
            if (values.size() == 1) list = arena.records(static_cast<RecordKey>(d), {view(values[0])});
            if (values.size() == 2) list = arena.records(static_cast<RecordKey>(d), {view(values[0]), view(values[1])});
            ASSERT_EQ(walked(arena.nodes, list), scanned(arena.nodes, defs[d], values))
                << "key " << d << " step " << step;
        }
    }
}

}  // namespace

// Random programs of every mutation point, checked against the scan after
// each step: inserts (into reused slots too), removals, hand-outs (several
// of one node, and removal of a handed-out node, before the next lookup)
// and whole replacement.
TEST(RecordIndex, ListsMatchTheScanThroughRandomPrograms) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        Program p(seed);
        GraphArena arena;
        std::vector<NodeKey> live;
        for (int step = 0; step < 250; ++step) {
            const size_t op = p.pick(10);
            // op 0–3 inserts, into slots freed by removals too; 4–5 removes; 6–8 hands out one to
            // three nodes, repeats allowed, and in a quarter of cases then removes one that may
            // have been handed out; 9 replaces everything.
            if (op < 4 || live.empty()) {
                live.push_back(arena.insert_node(p.fresh()));
            } else if (op < 6) {
                const size_t i = p.pick(live.size());
                arena.remove_node(live[i]);
                live.erase(live.begin() + static_cast<long>(i));
            } else if (op < 9) {
                for (size_t n = 1 + p.pick(3); n > 0; --n) p.change(*arena.node_mut(live[p.pick(live.size())]));
                if (p.pick(4) == 0) {
                    const size_t i = p.pick(live.size());
                    arena.remove_node(live[i]);
                    live.erase(live.begin() + static_cast<long>(i));
                }
            } else {
                // The copy keeps slots and versions, so the keys in `live` stay valid while every
                // list is rebuilt.
                SlotMap<Node> copy = arena.nodes;
                arena.replace(std::move(copy), SlotMap<Edge>{});
            }
            expect_matches_scan(arena, step);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(RecordIndex, MergedListsVisitEachSlotOnceInOrder) {
    GraphArena arena;
    const auto rule = [&](std::string_view developer, std::optional<std::string_view> workspace) {
        Node node;
        node.workspace_id = OptionalText(workspace);
        node.properties = PropertyMap::from_writes(1, {{"node_type", "Rule"}, {"developer_id", developer}});
        return arena.insert_node(std::move(node)).idx;
    };
    // Inserted in this order, so slot order alternates developers whatever the workspace.
    const uint32_t a1 = rule("a", std::nullopt), b1 = rule("b", "w"), a2 = rule("a", "w"), b2 = rule("b", std::nullopt);
    const SlotList* of_a = arena.records(RecordKey::RuleByDeveloper, {"a"});
    const SlotList* of_b = arena.records(RecordKey::RuleByDeveloper, {"b"});
    std::vector<uint32_t> seen;
    // of_b appears twice and one list is null: each slot must still come once, in ascending slot
    // order.
    walk_lists(arena.nodes, {of_b, nullptr, of_a, of_b}, [&](NodeKey key, const Node&) {
        seen.push_back(key.idx);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<uint32_t>{a1, b1, a2, b2}));
}

// Past a certain size a walk starts loading rows ahead of the one it
// visits; that must not change which rows it visits, for lists shorter and
// longer than its lead, merged or not, walked to the end or stopped early.
TEST(RecordIndex, WalksInALargeArenaVisitTheListedRowsInOrder) {
    GraphArena arena;
    std::vector<uint32_t> of_a, of_b, of_c, merged;
    std::vector<std::pair<int64_t, uint32_t>> items;  // (marker, slot)
    for (uint32_t i = 0; i < 70'000; ++i) {
        // "a" for every seventh i (10000 nodes), "b" for i ending in 003 unless a multiple of
        // seven (60 nodes), "c" only for i 5 and 69998, which meet neither earlier test, so list
        // lengths range from 2 to 10000.
        const char* developer = i % 7 == 0 ? "a" : i % 1000 == 3 ? "b" : i == 5 || i == 69'998 ? "c" : nullptr;
        Node node;
        if (developer) node.properties = PropertyMap::from_writes(1, {{"node_type", "Rule"}, {"developer_id", developer}});
        // Items only go on nodes without a developer, one i in eleven, with markers 0 to 4.
        const bool item = !developer && i % 11 == 1;
        if (item) {
            node.marker = i % 5;
            node.properties = PropertyMap::from_writes(1, {{"node_type", "KnowledgeItem"}});
        }
        const uint32_t idx = arena.insert_node(std::move(node)).idx;
        // The marker is negated so an ascending sort gives newest first, ties by slot.
        if (item) items.emplace_back(-static_cast<int64_t>(i % 5), idx);
        if (!developer) continue;
        merged.push_back(idx);
        (*developer == 'a' ? of_a : *developer == 'b' ? of_b : of_c).push_back(idx);
    }
    const auto list = [&](const char* developer) { return arena.records(RecordKey::RuleByDeveloper, {developer}); };
    EXPECT_EQ(walked(arena.nodes, list("c")), of_c);
    EXPECT_EQ(walked(arena.nodes, list("b")), of_b);
    EXPECT_EQ(walked(arena.nodes, list("a")), of_a);
    std::vector<uint32_t> seen;
    walk_lists(arena.nodes, {list("c"), list("b"), list("a")}, [&](NodeKey key, const Node&) {
        seen.push_back(key.idx);
        return true;
    });
    EXPECT_EQ(seen, merged);
    seen.clear();
    // The callback returns false on the third visit, so the walk stops after the slots for i 3, 5
    // and 1003.
    walk_lists(arena.nodes, {list("b"), list("c")}, [&](NodeKey key, const Node&) {
        seen.push_back(key.idx);
        return seen.size() < 3;
    });
    EXPECT_EQ(seen, (std::vector<uint32_t>{of_b[0], of_c[0], of_b[1]}));

    std::sort(items.begin(), items.end());  // newest marker first, ties by slot
    std::vector<uint32_t> newest;
    for (const auto& [marker, idx] : items) newest.push_back(idx);
    EXPECT_EQ(walked(arena.nodes, arena.records(RecordKey::KnowledgeItemNewest, {})), newest);
}

TEST(RecordIndex, NewestFirstListsBreakMarkerTiesBySlot) {
    GraphArena arena;
    std::vector<uint32_t> slots;
    // Slots 1 and 3 hold marker 7 and come first in slot order, then 0 and 2 with marker 5.
    for (const int64_t marker : {5, 7, 5, 7}) {
        Node node;
        node.marker = marker;
        node.properties = PropertyMap::from_writes(1, {{"node_type", "KnowledgeItem"}});
        slots.push_back(arena.insert_node(std::move(node)).idx);
    }
    EXPECT_EQ(walked(arena.nodes, arena.records(RecordKey::KnowledgeItemNewest, {})),
              (std::vector<uint32_t>{slots[1], slots[3], slots[0], slots[2]}));
}

// The first lookups after hand-outs may run in parallel (under the arena's
// read lock): exactly one re-lists, and every reader walks the result.
TEST(RecordIndex, ParallelLookupsAfterHandOutsSeeTheUpdates) {
    for (int round = 0; round < 50; ++round) {
        GraphArena arena;
        std::vector<NodeKey> keys;
        for (int i = 0; i < 300; ++i) {
            Node node;
            node.properties = PropertyMap::from_writes(1, {{"node_type", "Rule"}, {"developer_id", "a"}});
            keys.push_back(arena.insert_node(std::move(node)));
        }
        std::vector<uint32_t> expected;
        // Every third of the 300 rules, 100 nodes, moves from developer "a" to "b".
        for (size_t i = 0; i < keys.size(); i += 3) {
            arena.node_mut(keys[i])->properties.write(1, "developer_id", "b");
            expected.push_back(keys[i].idx);
        }
        const GraphArena& shared = arena;
        // The latch releases all four readers at once so their first lookups overlap; fifty rounds
        // vary the interleaving.
        std::latch start(4);
        std::vector<std::vector<uint32_t>> seen(4);
        std::vector<std::thread> readers;
        for (size_t t = 0; t < seen.size(); ++t) {
            readers.emplace_back([&, t] {
                start.arrive_and_wait();
                seen[t] = walked(shared.nodes, shared.records(RecordKey::RuleByDeveloper, {"b"}));
            });
        }
        for (std::thread& r : readers) r.join();
        for (const auto& s : seen) ASSERT_EQ(s, expected);
    }
}
