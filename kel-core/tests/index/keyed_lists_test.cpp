#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>

#include "index/keyed_lists.hpp"

using namespace kel;

namespace {

// A key's list holds one entry that names the key, so a lookup that lands
// on another key's list shows.
uint32_t tag_of(const SlotList& list) { return list.first(); }

std::string key_text(uint32_t k) {
    // Lengths vary, and some keys share long prefixes, as record keys do.
    return k % 3 == 0 ? std::string(k % 40, 'x') + std::to_string(k) : "key-" + std::to_string(k);
}

}  // namespace

// Adds and erases that grow the table several times and punch holes into
// probe runs: after every step each key is found exactly when the reference
// holds it, with its own list, and lists never move.
TEST(KeyedLists, AddsAndErasesMatchAMapThroughRandomPrograms) {
    std::mt19937 rng(7);
    for (const uint32_t universe : {5u, 60u, 3000u}) {
        KeyedLists lists;
        std::map<uint32_t, SlotList*> reference;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t k = rng() % universe;
            const std::string key = key_text(k);
            if (rng() % 3 != 0) {
                SlotList& list = lists.find_or_add(key, ListOrder::Slot);
                const bool fresh = list.empty();
                if (fresh) list.insert(ListedSlot{0, k});
                const auto [at, added] = reference.emplace(k, &list);
                ASSERT_EQ(fresh, added) << key;
                ASSERT_EQ(at->second, &list) << key;
            } else {
                ASSERT_EQ(lists.erase(key), reference.erase(k) == 1) << key;
            }
            ASSERT_EQ(lists.size(), reference.size());
            if (step % 97 == 0 || universe <= 60) {
                for (uint32_t j = 0; j < universe; ++j) {
                    SlotList* found = lists.find(key_text(j));
                    const auto it = reference.find(j);
                    ASSERT_EQ(found, it == reference.end() ? nullptr : it->second) << key_text(j);
                    if (found) {
                        ASSERT_EQ(tag_of(*found), j);
                    }
                }
            }
        }
    }
}

TEST(KeyedLists, EmptyTablesMovesAndClears) {
    KeyedLists lists;
    EXPECT_EQ(lists.find(""), nullptr);
    EXPECT_FALSE(lists.erase("absent"));
    SlotList& empty_key = lists.find_or_add("", ListOrder::NewestFirst);
    EXPECT_EQ(empty_key.order(), ListOrder::NewestFirst);
    EXPECT_EQ(lists.find(""), &empty_key);
    // The order of an existing list is kept.
    EXPECT_EQ(&lists.find_or_add("", ListOrder::Slot), &empty_key);
    EXPECT_EQ(empty_key.order(), ListOrder::NewestFirst);

    KeyedLists moved(std::move(lists));
    EXPECT_EQ(moved.find(""), &empty_key);
    EXPECT_EQ(lists.size(), 0u);
    EXPECT_EQ(lists.find(""), nullptr);
    lists = std::move(moved);
    EXPECT_EQ(lists.find(""), &empty_key);
    lists.clear();
    EXPECT_EQ(lists.find(""), nullptr);
    EXPECT_EQ(lists.size(), 0u);
    lists.find_or_add("again", ListOrder::Slot);
    EXPECT_EQ(lists.size(), 1u);
}
