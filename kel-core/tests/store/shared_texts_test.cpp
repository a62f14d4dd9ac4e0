/*
 * Tests the shared storage behind OptionalText. Handles made from equal bytes point at one stored
 * copy, shared_text_count reports how many distinct texts are stored, and a text leaves the table
 * when its last handle lets go. The tests cover copying, assigning, moving and self-assigning
 * handles, empty and NUL-holding texts against absence, node copies in a GraphArena, snapshots
 * decoded from binary and JSON on two threads, and four threads churning holds at once. Counts are
 * measured against the value read on entry, so texts stored by other code do not affect the
 * checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "graph/arena.hpp"
#include "snapshot/snapshot_binary.hpp"
#include "snapshot/snapshot_json.hpp"

using namespace kel;

namespace {

// The stored bytes a handle reads: equal addresses mean one shared copy.
const char* stored(const OptionalText& t) { return t.get()->data(); }

}  // namespace

TEST(SharedTexts, HandlesOfOneTextShareItAndTheLastHolderFreesIt) {
    const size_t before = shared_text_count();
    {
        OptionalText a(std::string_view("shared-a"));
        OptionalText copied(a);
        OptionalText assigned;
        assigned = a;
        // Building from equal bytes again finds the stored copy instead of adding one, so two
        // distinct texts give a count two above `before`.
        OptionalText again(std::string_view("shared-a"));
        OptionalText other(std::string_view("shared-b"));
        EXPECT_EQ(shared_text_count(), before + 2);
        for (const OptionalText* t : {&copied, &assigned, &again}) {
            EXPECT_EQ(t->get(), "shared-a");
            EXPECT_EQ(stored(*t), stored(a));
        }
        EXPECT_EQ(other.get(), "shared-b");

        // Moving hands the hold over and leaves the source absent, so the count does not change.
        OptionalText moved(std::move(a));
        EXPECT_FALSE(a.has_value());
        EXPECT_EQ(moved.get(), "shared-a");
        moved = moved;  // self-assignment keeps the hold
        // Replacing copied and assigned drops two of the holds on "shared-a"; assigned now shares
        // other's copy of "shared-b".
        copied = OptionalText();
        assigned = OptionalText(std::string_view("shared-b"));
        EXPECT_EQ(shared_text_count(), before + 2);  // `moved` and `again` still hold "shared-a"
        moved = OptionalText();
        again = OptionalText();
        // With moved and again released, nothing holds "shared-a" and it leaves the table;
        // "shared-b" stays, held by assigned and other.
        EXPECT_EQ(shared_text_count(), before + 1);
        EXPECT_EQ(stored(assigned), stored(other));
    }
    // Leaving the scope destroys assigned and other, the last holders of "shared-b".
    EXPECT_EQ(shared_text_count(), before);
    // A text freed and stored again reads the same.
    EXPECT_EQ(OptionalText(std::string_view("shared-a")).get(), "shared-a");
}

TEST(SharedTexts, EmptyTextAndNulBytesAreTextsAndAbsenceIsNot) {
    const size_t before = shared_text_count();
    // The explicit length keeps the NUL byte inside the text, so it must stay distinct from "a",
    // which prefix stores on its own.
    const std::string_view with_nul("a\0b", 3);
    OptionalText empty(std::string_view(""));
    OptionalText nul(with_nul);
    OptionalText prefix(std::string_view("a"));
    OptionalText absent(std::nullopt);
    EXPECT_TRUE(empty.has_value());
    EXPECT_EQ(empty.get(), "");
    EXPECT_EQ(nul.get(), with_nul);
    EXPECT_EQ(prefix.get(), "a");
    EXPECT_FALSE(absent.has_value());
    EXPECT_EQ(absent.get(), std::nullopt);
    // Three texts are stored: the empty text, "a\0b" and "a". The absent handle adds nothing.
    EXPECT_EQ(shared_text_count(), before + 3);
}

TEST(SharedTexts, NodeCopiesShareTheWorkspaceAndRemovalOfTheLastHolderFreesIt) {
    const size_t before = shared_text_count();
    GraphArena arena;
    Node node;
    node.workspace_id = OptionalText(std::string_view("ws-removed"));
    const NodeKey first = arena.insert_node(node);
    // Node(node) copies the node, so both arena entries hold the same workspace text.
    const NodeKey second = arena.insert_node(Node(node));
    // Resetting the local node drops its hold, which leaves the two arena nodes as the only
    // holders.
    node = Node();
    EXPECT_EQ(stored(arena.nodes.get(first)->workspace_id), stored(arena.nodes.get(second)->workspace_id));
    EXPECT_EQ(shared_text_count(), before + 1);

    // Removing one holder keeps the text alive for the other; only removing the second frees it.
    arena.remove_node(first);
    EXPECT_EQ(arena.nodes.get(second)->workspace_id.get(), "ws-removed");
    arena.remove_node(second);
    EXPECT_EQ(shared_text_count(), before);
}

TEST(SharedTexts, DecodedSnapshotsShareTextsWithTheLiveArenaAndDecodesOnTwoThreads) {
    const size_t before = shared_text_count();
    {
        GraphArena arena;
        // More nodes per text than a decoder takes holds at once.
        for (int i = 0; i < 2500; ++i) {
            Node n;
            // Nodes whose index is a multiple of 5 get no workspace, and the rest alternate by
            // parity between two texts, so exactly two texts are stored.
            if (i % 5) n.workspace_id = OptionalText(std::string_view(i % 2 ? "ws-odd" : "ws-even"));
            arena.insert_node(std::move(n));
        }
        const std::string binary = encode_binary_snapshot(arena);
        const std::string json = arena.to_json();
        std::optional<ArenaSlots> from_binary, from_json;
        std::string binary_error, json_error;
        // The binary decode runs on another thread while the JSON decode runs on this one, so both
        // decoders look up the same stored texts at once.
        std::thread t([&] { from_binary = decode_binary_snapshot(binary, binary_error); });
        from_json = decode_json_snapshot(json, json_error);
        t.join();
        ASSERT_TRUE(from_binary) << binary_error;
        ASSERT_TRUE(from_json) << json_error;
        // The decoded nodes reuse the live arena's two stored texts instead of adding copies.
        EXPECT_EQ(shared_text_count(), before + 2);
        for (const SlotMap<Node>* loaded : {&from_binary->nodes, &from_json->nodes}) {
            ASSERT_EQ(loaded->len(), 2500u);
            arena.nodes.for_each([&](NodeKey key, const Node& live) {
                const Node& n = *loaded->get(key);
                ASSERT_EQ(n.workspace_id.get(), live.workspace_id.get());
                if (live.workspace_id.has_value()) {
                    EXPECT_EQ(stored(n.workspace_id), stored(live.workspace_id));
                }
            });
        }
        // The arena takes over the decoded binary slots. At the end of the scope the arena,
        // from_json and the moved-from values all release their holds, which is why the count
        // returns to `before`.
        arena.replace(std::move(from_binary->nodes), std::move(from_binary->edges));
    }
    EXPECT_EQ(shared_text_count(), before);
}

// Threads take, copy and drop holds on a few texts at once, so that counts
// often pass through one and zero while others look the same text up. A
// lost count frees a text too early (a handle then reads another text or
// freed memory) or never (the table keeps it).
TEST(SharedTexts, ConcurrentHoldersNeverLoseACount) {
    const size_t before = shared_text_count();
    const std::vector<std::string> texts = {"t-0", "t-1", "t-2", "a longer text that several threads hold at once"};
    std::atomic<int> wrong{0};
    // Each thread keeps eight handles, and in which the index of the text each one should read;
    // any handle that reads something else counts as wrong.
    auto work = [&](unsigned seed) {
        std::vector<OptionalText> held(8);
        std::vector<size_t> which(8);
        for (int step = 0; step < 20000; ++step) {
            // A linear congruential step seeded per thread, with different bit ranges of the state
            // choosing the slot, the text and the action.
            seed = seed * 1103515245u + 12345u;
            const size_t slot = (seed >> 8) % held.size();
            const size_t pick = (seed >> 16) % texts.size();
            switch ((seed >> 24) % 3) {
                case 0: held[slot] = OptionalText(std::string_view(texts[pick])); which[slot] = pick; break;
                case 1: {
                    const size_t from = (slot + 1) % held.size();
                    // Copying from the neighbouring slot adds a hold on a text another handle
                    // already has, or copies absence.
                    held[slot] = held[from];
                    which[slot] = which[from];
                    break;
                }
                default: held[slot] = OptionalText(); break;
            }
            for (size_t i = 0; i < held.size(); ++i)
                if (held[i].has_value() && held[i].get() != texts[which[i]]) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    // Seeds 1 to 4 give each thread its own sequence of actions.
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back(work, t + 1);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // All handles die with their threads, so every hold taken must have been dropped.
    EXPECT_EQ(shared_text_count(), before);
}
