/*
 * Tests SlotMap keys, which pair a slot index with a version that is odd while the slot is
 * occupied. It also covers from_raw rebuilding a map from a raw slot list, and GraphArena::resolve
 * finding a node only from the exact text of a live key.
 */
#include <gtest/gtest.h>

#include "graph/arena.hpp"

using namespace kel;

TEST(SlotMap, FreedSlotsAreReusedLastFreedFirstWithOddVersions) {
    SlotMap<int> m;
    NodeKey a = m.insert(1), b = m.insert(2);
    EXPECT_EQ(key_text(a), "NodeKey(1v1)");
    EXPECT_EQ(key_text(b), "NodeKey(2v1)");
    m.remove(a);
    m.remove(b);
    // Slot 2 was freed last, so it is at the head of the free list. Removing a key and reusing its
    // slot each add one to the version, so version 1 becomes 3.
    EXPECT_EQ(key_text(m.insert(3)), "NodeKey(2v3)");
    EXPECT_EQ(key_text(m.insert(4)), "NodeKey(1v3)");
    EXPECT_EQ(m.len(), 2u);
    // Slot 1 now holds version 3, so key a with version 1 is stale.
    EXPECT_FALSE(m.remove(a).has_value());  // stale key
    EXPECT_EQ(m.get(a), nullptr);
}

TEST(SlotMap, FreshMapHoldsOnlyTheVacantSentinel) {
    SlotMap<int> m;
    EXPECT_EQ(m.slot_count(), 1u);
    EXPECT_EQ(m.len(), 0u);
    // Slot 0 is the sentinel, so the free head equals the slot count, the next slot to append.
    EXPECT_EQ(m.free_head(), 1u);
    EXPECT_FALSE(m.contains(NodeKey{0, 0}));
}

using Raw = SlotMap<int>::RawSlot;

TEST(SlotMap, FromRawChecksOccupationAndRebuildsFreeListHighestFirst) {
    std::string err;
    std::vector<Raw> raw;
    raw.push_back({std::nullopt, 0});
    raw.push_back({1, 1});
    raw.push_back({std::nullopt, 2});
    raw.push_back({3, 1});
    raw.push_back({4, 5});
    raw.push_back({std::nullopt, 4});
    auto m = SlotMap<int>::from_raw(std::move(raw), err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(m.len(), 3u);
    // The vacant slots 2 and 5 are chained highest first. Slot 5 comes out first, its version
    // going from 4 to 5, then slot 2 goes from 2 to 3, and only then is slot 6 appended.
    EXPECT_EQ(key_text(m.insert(9)), "NodeKey(5v5)");
    EXPECT_EQ(key_text(m.insert(9)), "NodeKey(2v3)");
    EXPECT_EQ(key_text(m.insert(9)), "NodeKey(6v1)");
}

TEST(SlotMap, FromRawRejectsMalformedSlotLists) {
    struct Case {
        std::vector<std::pair<std::optional<int>, uint32_t>> slots;
        std::string error;
    };
    // A missing or occupied slot 0 means there is no sentinel. A vacant slot with an odd version,
    // or an occupied one with an even version, breaks the parity rule.
    const std::vector<Case> cases = {
        {{}, "first slot not empty"},
        {{{1, 1}}, "first slot not empty"},
        {{{std::nullopt, 0}, {std::nullopt, 1}}, "inconsistent occupation in Slot"},
        {{{std::nullopt, 0}, {7, 2}}, "inconsistent occupation in Slot"},
    };
    for (const Case& c : cases) {
        std::vector<Raw> raw;
        for (auto& [v, ver] : c.slots) raw.push_back({v, ver});
        std::string err;
        SlotMap<int>::from_raw(std::move(raw), err);
        EXPECT_EQ(err, c.error);
    }
}

TEST(SlotMap, SentinelWithEvenNonZeroVersionIsResetToZero) {
    std::vector<Raw> raw;
    // Slot 0 never holds a value, so its even version is dropped and the first insert still gets
    // 1v1.
    raw.push_back({std::nullopt, 6});
    std::string err;
    auto m = SlotMap<int>::from_raw(std::move(raw), err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(m.slots()[0].version, 0u);
    EXPECT_EQ(key_text(m.insert(1)), "NodeKey(1v1)");
}

TEST(Arena, ResolvesOnlyTheExactTextOfALiveKey) {
    GraphArena arena;
    NodeKey k = arena.insert_node(Node{});
    ASSERT_EQ(key_text(k), "NodeKey(1v1)");
    EXPECT_EQ(arena.resolve("NodeKey(1v1)"), k);
    // Near misses of the live key's text, a stale version, the sentinel key and the empty text all
    // fail to resolve.
    for (const char* bad : {"NodeKey(1v2)", "nodekey(1v1)", "NodeKey(01v1)", "NodeKey(1v1) ", " NodeKey(1v1)",
                            "NodeKey(1v01)", "NodeKey(+1v1)", "NodeKey(0v0)", "NodeKey(1v1", ""}) {
        EXPECT_FALSE(arena.resolve(bad).has_value()) << bad;
    }
    arena.remove_node(k);
    EXPECT_FALSE(arena.resolve("NodeKey(1v1)").has_value());
}
