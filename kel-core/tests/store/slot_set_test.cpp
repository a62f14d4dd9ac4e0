/*
 * Checks SlotSet, a set of slot indices, against std::set through random inserts and erases.
 * Members are read back in ascending order with append_to, and several sets are merged with
 * append_union.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "store/slot_set.hpp"

using namespace kel;

namespace {

std::vector<uint32_t> members(const SlotSet& s) {
    std::vector<uint32_t> out;
    s.append_to(out);
    return out;
}

}  // namespace

// Random inserts and erases over a few words, checked against std::set,
// including unions of sets that share some words and not others.
TEST(SlotSet, MatchesAnOrderedSet) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        SlotSet a, b;
        std::set<uint32_t> ra, rb;
        // Alternating between 200 and 1000 possible indices changes how densely the same number of
        // steps fills the words.
        const uint32_t span = round % 2 ? 200 : 1000;
        for (int step = 0; step < 300; ++step) {
            const uint32_t idx = rng() % span;
            const bool to_a = rng() % 2;
            SlotSet& s = to_a ? a : b;
            std::set<uint32_t>& r = to_a ? ra : rb;
            if (rng() % 3 == 0) {
                s.erase(idx);
                r.erase(idx);
            } else {
                s.insert(idx);
                r.insert(idx);
            }
            ASSERT_EQ(members(a), std::vector<uint32_t>(ra.begin(), ra.end()));
            ASSERT_EQ(a.contains(idx), ra.count(idx) == 1);
            ASSERT_EQ(a.empty(), ra.empty());
            std::set<uint32_t> both = ra;
            both.insert(rb.begin(), rb.end());
            std::vector<uint32_t> merged;
            const SlotSet* none = nullptr;
            // The union gets a null pointer and the set a twice. The result must still be the
            // sorted union with each index once, so null is skipped and repeats collapse.
            SlotSet::append_union(merged, &a, none, &b, &a);
            ASSERT_EQ(merged, std::vector<uint32_t>(both.begin(), both.end()));
        }
    }
}
