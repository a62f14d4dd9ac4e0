#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "journal/change_log.hpp"
#include "journal/checkpoint_image.hpp"
#include "snapshot/output_buffer.hpp"
#include "snapshot/snapshot_binary.hpp"

using namespace kel;

namespace {

const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "café", "omega", "tests", "ran", "rule", "w2"};

// An arena and its text index, as the module keeps them side by side.
struct Graph {
    std::unique_ptr<GraphArena> arena = std::make_unique<GraphArena>();
    BM25Index index;
};

// Snapshot files a load may name, by name.
using Files = std::map<std::string, std::string>;

void replace_from(GraphArena& arena, const std::string& bytes) {
    std::string error;
    auto slots = decode_binary_snapshot(bytes, error);
    ASSERT_TRUE(slots) << error;
    arena.replace(std::move(slots->nodes), std::move(slots->edges));
}

LoadSnapshot loader_of(const Files& files, GraphArena& arena) {
    return [&files, &arena](SnapshotFormat format, std::string_view name) -> std::optional<std::string> {
        const auto it = files.find(std::string(name));
        if (format != SnapshotFormat::Binary || it == files.end()) return "no such snapshot";
        replace_from(arena, it->second);
        return std::nullopt;
    };
}

// A random program of writes on a graph with a change log attached; each
// write ends as the arena's write guard would end it.
class Program {
public:
    Program(Graph& g, uint64_t seed, Files& files) : g_(g), rng_(seed), files_(files) {}

    void write() {
        const int ops = 1 + static_cast<int>(rng_() % 4);
        for (int i = 0; i < ops; ++i) step();
        g_.arena->write_ends();
    }

private:
    std::string text() {
        std::string t;
        for (size_t n = rng_() % 7; n > 0; --n) t += std::string(kWords[rng_() % std::size(kWords)]) + " ";
        return t;
    }
    Node node() {
        Node n;
        n.id = rng_();
        n.marker = static_cast<int64_t>(rng_());
        if (rng_() % 2) n.workspace_id = OptionalText(std::string_view(kWords[rng_() % 3]));
        if (rng_() % 5 == 0) {
            n.embedding = std::make_unique<Embedding>();
            for (float& x : *n.embedding) x = static_cast<float>(rng_() % 1000) / 7.0f;
        }
        if (rng_() % 4 == 0) n.spatial = std::array<float, 2>{1.5f, -static_cast<float>(rng_() % 9)};
        for (size_t i = rng_() % 4; i > 0; --i) change(n);
        return n;
    }
    void change(Node& n) {
        n.properties.write(rng_() % 3, kWords[rng_() % 4], kWords[rng_() % std::size(kWords)]);
    }
    std::optional<NodeKey> live() {
        std::vector<NodeKey> keys;
        g_.arena->nodes.for_each([&](NodeKey k, const Node&) { keys.push_back(k); });
        if (keys.empty()) return std::nullopt;
        return keys[rng_() % keys.size()];
    }

    void step() {
        GraphArena& a = *g_.arena;
        switch (rng_() % 11) {
            case 0:
            case 1: {
                const NodeKey key = a.insert_node(node());
                if (rng_() % 2) g_.index.add_document(key, text());
                break;
            }
            case 2:
            case 3:
                if (auto key = live()) {
                    // Changed more than once in one write, and sometimes not at all.
                    for (size_t i = rng_() % 3; i > 0; --i) change(*a.node_mut(*key));
                    if (rng_() % 3 == 0) a.node_mut(*key)->marker += 1;
                }
                break;
            case 4:
            case 10:
                if (auto key = live()) {
                    a.remove_node(*key);
                    g_.index.remove_document(key_text(*key));
                }
                break;
            case 5: {
                // A slot taken and given back, or given back and taken again.
                const NodeKey key = a.insert_node(node());
                if (rng_() % 2) change(*a.node_mut(key));
                a.remove_node(key);
                if (rng_() % 2) a.insert_node(node());
                break;
            }
            case 6: {
                const std::string id = "note-" + std::to_string(rng_() % 6);
                if (rng_() % 3) {
                    g_.index.add_document(id, text());
                } else {
                    g_.index.remove_document(id);
                }
                break;
            }
            case 7:
                // A key text given as a document id, and a text without tokens.
                if (auto key = live()) g_.index.add_document(key_text(*key), rng_() % 4 ? text() : " ;; ");
                break;
            case 8:
                if (rng_() % 30 == 0) load();
                break;
            default:
                break;
        }
    }

    // The arena replaced from a snapshot of a few nodes in slots of their own.
    void load() {
        GraphArena other;
        for (size_t i = rng_() % 5 + 2; i > 0; --i) other.insert_node(node());
        other.remove_node(NodeKey{1, 1});
        const std::string name = "loaded-" + std::to_string(files_.size());
        files_[name] = encode_binary_snapshot(other);
        auto* log = static_cast<ChangeLog*>(g_.arena->recorder());
        log->set_replacement_source(SnapshotFormat::Binary, name);
        replace_from(*g_.arena, files_[name]);
    }

    Graph& g_;
    std::mt19937_64 rng_;
    Files& files_;
};

// The two graphs hold the same slots, free slots in the same order, and
// index the same documents alike.
void expect_same(const Graph& want, const Graph& got, const std::vector<std::string>& doc_ids) {
    const std::string want_bytes = encode_binary_snapshot(*want.arena);
    const std::string got_bytes = encode_binary_snapshot(*got.arena);
    EXPECT_TRUE(want_bytes == got_bytes) << "snapshots of " << want_bytes.size() << " and " << got_bytes.size()
                                         << " bytes differ";
    EXPECT_EQ(want.arena->nodes.free_order(), got.arena->nodes.free_order());
    EXPECT_EQ(want.index.doc_count(), got.index.doc_count());
    EXPECT_EQ(want.index.avg_doc_length(), got.index.avg_doc_length());
    EXPECT_EQ(want.index.term_count(), got.index.term_count());
    for (const std::string& id : doc_ids) {
        EXPECT_EQ(want.index.doc_length(id), got.index.doc_length(id)) << id;
        for (const char* query : {"alpha", "café tests", "beta beta omega", "nothing"})
            EXPECT_EQ(want.index.score(id, query), got.index.score(id, query)) << id << " / " << query;
    }
}

std::vector<std::string> doc_ids_of(const Graph& g) {
    std::vector<std::string> ids;
    g.index.for_each_document([&](const auto& id, const auto&) {
        if constexpr (std::is_same_v<std::decay_t<decltype(id)>, NodeKey>) {
            ids.push_back(key_text(id));
        } else {
            ids.emplace_back(id);
        }
    });
    for (int i = 0; i < 6; ++i) ids.push_back("note-" + std::to_string(i));  // some never indexed, or dropped
    return ids;
}

}  // namespace

// The effects a change log hands out, replayed in order onto a graph that
// started alike (from the start, and from a snapshot and checkpoint image
// taken midway), rebuild the very same graph: its snapshot bytes, the keys
// its next inserts get, and its text index's figures.
TEST(ChangeReplay, RandomProgramsReplayExactly) {
    constexpr int kWrites = 240;
    int restored_orders = 0;  // checkpoints whose load ordered free slots otherwise
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Files files;
        Graph source;
        std::vector<std::string> effects;
        ChangeLog log(*source.arena, [&](std::string_view effect) {
            ASSERT_FALSE(log.fault()) << *log.fault();
            effects.emplace_back(effect);
        });
        source.arena->set_recorder(&log);
        source.index.set_recorder(&log);

        Graph from_start;
        std::unique_ptr<Graph> from_checkpoint;
        size_t replayed_from_start = 0, replayed_from_checkpoint = 0;
        auto catch_up = [&](Graph& g, size_t& replayed) {
            for (; replayed < effects.size(); ++replayed) {
                const auto err = apply_change(effects[replayed], *g.arena, g.index, loader_of(files, *g.arena));
                ASSERT_FALSE(err) << "effect " << replayed << ": " << *err;
            }
        };

        Program program(source, seed, files);
        const int checkpoint_at = kWrites / 3 + static_cast<int>(seed % (kWrites / 3));
        for (int w = 1; w <= kWrites; ++w) {
            program.write();
            catch_up(from_start, replayed_from_start);
            if (w == checkpoint_at) {
                const std::string snapshot = encode_binary_snapshot(*source.arena);
                std::string image;
                StringOutput out(image);
                write_checkpoint_image({2, 7, effects.size(), CheckpointBase{snapshot.size(), 0}}, *source.arena, source.index,
                                       out);
                from_checkpoint = std::make_unique<Graph>();
                replace_from(*from_checkpoint->arena, snapshot);
                if (from_checkpoint->arena->nodes.free_order() != source.arena->nodes.free_order()) ++restored_orders;
                const auto err = read_checkpoint_image(image, *from_checkpoint->arena, from_checkpoint->index);
                ASSERT_FALSE(err) << *err;
                replayed_from_checkpoint = effects.size();
            }
            if (from_checkpoint) catch_up(*from_checkpoint, replayed_from_checkpoint);
            if (w % 20 == 0 || w == checkpoint_at) {
                SCOPED_TRACE("after write " + std::to_string(w));
                expect_same(source, from_start, doc_ids_of(source));
                if (from_checkpoint) expect_same(source, *from_checkpoint, doc_ids_of(source));
            }
            if (HasFatalFailure() || HasNonfatalFailure()) return;
        }

        // All of it again in one go, the index's changes applied aside on a
        // thread of their own, as a recovery does.
        Graph with_index_aside;
        {
            IndexChangesAside aside(with_index_aside.index);
            for (size_t i = 0; i < effects.size(); ++i) {
                const auto err = apply_change(effects[i], *with_index_aside.arena, with_index_aside.index,
                                              loader_of(files, *with_index_aside.arena), &aside);
                ASSERT_FALSE(err) << "effect " << i << ": " << *err;
            }
            aside.finish();
        }
        expect_same(source, with_index_aside, doc_ids_of(source));

        // The next inserts take the same slots with the same versions.
        source.arena->set_recorder(nullptr);
        source.index.set_recorder(nullptr);
        const size_t inserts = source.arena->nodes.free_order().size() + 2;
        for (size_t i = 0; i < inserts; ++i) {
            const NodeKey want = source.arena->insert_node(Node());
            EXPECT_EQ(from_start.arena->insert_node(Node()), want);
            EXPECT_EQ(from_checkpoint->arena->insert_node(Node()), want);
        }
    }
    // Otherwise the image's free order was never put to the test.
    EXPECT_GT(restored_orders, 0);
}

// A replacement from a source the log was not told of cannot be replayed:
// the write's effect comes with the fault set. A write that changed nothing
// hands out no effect at all.
TEST(ChangeReplay, ReplacementFromAnUnnamedSourceIsAFault) {
    GraphArena arena;
    int effects = 0;
    ChangeLog log(arena, [&](std::string_view) { ++effects; });
    arena.set_recorder(&log);
    arena.write_ends();
    EXPECT_EQ(effects, 0);
    arena.replace(SlotMap<Node>(), SlotMap<Edge>());
    arena.write_ends();
    EXPECT_EQ(effects, 1);
    EXPECT_TRUE(log.fault());
}

// An effect that names slots the arena does not have is refused, not forced.
TEST(ChangeReplay, EffectOnAnotherArenaIsRefused) {
    Graph source;
    std::vector<std::string> effects;
    ChangeLog log(*source.arena, [&](std::string_view effect) { effects.emplace_back(effect); });
    source.arena->set_recorder(&log);
    const NodeKey key = source.arena->insert_node(Node());
    source.arena->write_ends();
    source.arena->node_mut(key)->marker = 5;
    source.arena->write_ends();
    source.arena->remove_node(key);
    source.arena->write_ends();
    ASSERT_EQ(effects.size(), 3u);

    // The change and the removal on an arena without the node; the insert
    // on one whose first slot is taken.
    Files none;
    for (size_t i = 0; i < effects.size(); ++i) {
        Graph target;
        if (i == 0) target.arena->insert_node(Node());
        const auto err = apply_change(effects[i], *target.arena, target.index, loader_of(none, *target.arena));
        EXPECT_TRUE(err) << "effect " << i << " applied";
    }
}
