#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/arena.hpp"
#include "graph/arena_reload.hpp"

using namespace kel;

namespace {

// Texts for the workspace field and the scope properties; a node may also
// lack each of them.
const std::vector<std::string> kWorkspaces = {"w1", "w2", "GLOBAL", "global"};
const std::vector<std::string> kDevelopers = {"d1", "d2", "global"};
const std::vector<std::string> kTypes = {"PersonaNode", "Other"};

std::vector<uint32_t> members(const SlotSet* s) {
    std::vector<uint32_t> out;
    if (s) s->append_to(out);
    return out;
}

bool is_insight(const Node& node) {
    return node.embedding && node.properties.value(intern("semantic_insight"));
}

// Each group the straightforward way: every slot in order, tested by the
// group's condition.
template <class Condition>
std::vector<uint32_t> scanned(const GraphArena& arena, Condition&& matches) {
    std::vector<uint32_t> out;
    arena.nodes.for_each([&](NodeKey key, const Node& node) {
        if (matches(node)) out.push_back(key.idx);
    });
    return out;
}

void expect_same_as_scan(const GraphArena& arena, const std::string& where) {
    const RetrievalIndex& index = arena.retrieval();
    ASSERT_EQ(members(&index.insights()), scanned(arena, is_insight)) << where;
    ASSERT_EQ(members(index.insights_in(std::nullopt)),
              scanned(arena, [](const Node& n) { return is_insight(n) && !n.workspace_id.has_value(); }))
        << where;
    for (const std::string& w : kWorkspaces) {
        ASSERT_EQ(members(index.insights_in(w)),
                  scanned(arena, [&](const Node& n) { return is_insight(n) && n.workspace_id.get() == w; }))
            << where << " workspace " << w;
        for (const std::string& d : kDevelopers) {
            ASSERT_EQ(members(index.scoped(w, d)), scanned(arena, [&](const Node& n) {
                          return n.properties.value(intern("workspace_id")) == w &&
                                 n.properties.value(intern("developer_id")) == d;
                      }))
                << where << " scope " << w << "/" << d;
        }
    }
    const auto is_persona = [](const Node& n) {
        return n.embedding && n.properties.value(intern("node_type")) == "PersonaNode";
    };
    ASSERT_EQ(members(&index.personas()), scanned(arena, is_persona)) << where;
    // Every insight and persona has the sketch of its current embedding.
    const std::vector<uint32_t> sketched = scanned(arena, [&](const Node& n) { return is_insight(n) || is_persona(n); });
    ASSERT_EQ(index.sketch_count(), sketched.size()) << where;
    for (const uint32_t idx : sketched) {
        EmbeddingSketch want;
        sketch_embedding(arena.nodes.slots()[idx].value->embedding->data(), want);
        ASSERT_EQ(index.sketch(idx), want) << where << " slot " << idx;
    }
}

// Embeddings that tell their sketches apart.
std::unique_ptr<Embedding> some_embedding(std::mt19937& rng) {
    auto e = std::make_unique<Embedding>();
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& x : *e) x = value(rng);
    return e;
}

class RandomArena {
public:
    explicit RandomArena(uint32_t seed) : rng_(seed) {}

    Node make_node() {
        Node node;
        if (pick(3) != 0) node.embedding = some_embedding(rng_);
        if (pick(4) != 0) node.workspace_id = OptionalText(kWorkspaces[pick(kWorkspaces.size())]);
        MapState state;
        if (pick(2) == 0) state.write(1, "semantic_insight", "insight");
        if (pick(2) == 0) state.write(1, "workspace_id", kWorkspaces[pick(kWorkspaces.size())]);
        if (pick(2) == 0) state.write(1, "developer_id", kDevelopers[pick(kDevelopers.size())]);
        if (pick(3) == 0) state.write(1, "node_type", kTypes[pick(kTypes.size())]);
        node.properties = PropertyMap::pack(state);
        return node;
    }

    // A second value of a property becomes the value its set yields first.
    void update(Node& node) {
        switch (pick(7)) {
            case 0:  // a new embedding, none, or one value changed in place
                if (node.embedding && pick(2)) {
                    (*node.embedding)[pick(kEmbeddingDims)] = 4.0f;
                } else {
                    node.embedding = pick(2) ? some_embedding(rng_) : nullptr;
                }
                break;
            case 1: node.workspace_id = OptionalText(pick(4) ? std::optional<std::string_view>(kWorkspaces[pick(kWorkspaces.size())]) : std::nullopt); break;
            case 2: node.properties.write(1, "semantic_insight", "more"); break;
            case 3: node.properties.write(1, "workspace_id", kWorkspaces[pick(kWorkspaces.size())]); break;
            case 4: node.properties.write(1, "developer_id", kDevelopers[pick(kDevelopers.size())]); break;
            case 5: node.properties.write(1, "node_type", kTypes[pick(kTypes.size())]); break;
            default: node.marker += 1; break;
        }
    }

    // One random change through the arena's entry points; removals make the
    // slot map reuse slots.
    void step(GraphArena& arena) {
        std::vector<NodeKey> live;
        arena.nodes.for_each([&](NodeKey k, const Node&) { live.push_back(k); });
        const size_t op = pick(20);
        if (live.empty() || op < 10) {
            arena.insert_node(make_node());
        } else if (op < 14) {
            arena.remove_node(live[pick(live.size())]);
        } else if (op < 19) {
            // Sometimes several hand-outs (of the same node too) before a read.
            for (size_t n = 1 + pick(3); n > 0; --n) update(*arena.node_mut(live[pick(live.size())]));
        } else {
            reload(arena);
        }
    }

    // A snapshot load: the same slots, with changed nodes.
    void reload(GraphArena& arena) {
        reload_changed(arena, [&](Node& node) { update(node); });
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

private:
    std::mt19937 rng_;
};

}  // namespace

TEST(RetrievalIndex, MatchesFullScanOnRandomChanges) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        GraphArena arena;
        RandomArena random(seed);
        // Long enough to span several 64-slot words.
        for (int i = 0; i < 400; ++i) {
            random.step(arena);
            expect_same_as_scan(arena, "seed " + std::to_string(seed) + " step " + std::to_string(i));
            if (HasFatalFailure()) return;
        }
    }
}

// A node handed out and removed before any read, its slot reused by a new
// node that is handed out in turn: the read lists only the final occupant.
TEST(RetrievalIndex, HandedOutSlotReusedBeforeARead) {
    GraphArena arena;
    Node insight;
    insight.embedding = std::make_unique<Embedding>();
    insight.workspace_id = OptionalText(std::string_view("w1"));
    insight.properties = PropertyMap::from_writes(1, {{"semantic_insight", "a"}});
    const NodeKey first = arena.insert_node(Node(insight));
    arena.node_mut(first)->workspace_id = OptionalText(std::string_view("w2"));
    arena.remove_node(first);
    const NodeKey second = arena.insert_node(Node(insight));
    ASSERT_EQ(second.idx, first.idx);
    arena.node_mut(second)->embedding.reset();
    expect_same_as_scan(arena, "after reuse");
    EXPECT_TRUE(arena.retrieval().insights().empty());
}

// Readers that share the arena (as under its read lock) right after a batch
// of hand-outs: each may find the catch-up due, and each must see the groups
// a scan gives.
TEST(RetrievalIndex, ConcurrentReadersAfterHandOuts) {
    GraphArena arena;
    RandomArena random(3);
    for (int i = 0; i < 300; ++i) arena.insert_node(random.make_node());
    std::vector<NodeKey> keys;
    arena.nodes.for_each([&](NodeKey k, const Node&) { keys.push_back(k); });
    for (int round = 0; round < 30; ++round) {
        for (const NodeKey k : keys) random.update(*arena.node_mut(k));
        const GraphArena& shared = arena;
        const std::vector<uint32_t> want = scanned(shared, is_insight);
        std::vector<std::vector<uint32_t>> seen(4);
        std::latch start(static_cast<ptrdiff_t>(seen.size()));
        std::vector<std::thread> readers;
        for (auto& s : seen) {
            readers.emplace_back([&shared, &s, &start] {
                start.arrive_and_wait();
                s = members(&shared.retrieval().insights());
            });
        }
        for (auto& t : readers) t.join();
        for (const auto& s : seen) ASSERT_EQ(s, want) << "round " << round;
        expect_same_as_scan(arena, "round " + std::to_string(round));
    }
}
