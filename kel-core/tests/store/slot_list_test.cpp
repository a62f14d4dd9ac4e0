#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "store/slot_list.hpp"

using namespace kel;

namespace {

using Reference = std::set<ListedSlot, ListedSlotOrder>;

std::vector<uint32_t> walked(const SlotList& list) {
    std::vector<uint32_t> out;
    for (SlotList::Cursor c(list); !c.done(); c.advance()) out.push_back(c.entry().idx);
    return out;
}

std::vector<uint32_t> walked(const Reference& reference) {
    std::vector<uint32_t> out;
    for (const ListedSlot& e : reference) out.push_back(e.idx);
    return out;
}

// Every run holds 1..kRunMax entries and the runs add up to the size.
template <class Runs>
void expect_runs_well_formed(const Runs& runs, size_t size) {
    size_t total = 0;
    for (size_t i = 0; i < runs.run_count(); ++i) {
        const auto& run = runs.run(i);
        ASSERT_FALSE(run.empty());
        ASSERT_LE(run.size(), Runs::kRunMax);
        total += run.size();
    }
    ASSERT_EQ(total, size);
}

}  // namespace

// Random programs against an ordered set, in both orders: appends (new
// highest slots, newest markers), inserts into the middle (reused slots,
// old markers), repeated inserts, erases of the first, last and middle
// entries and of absent ones, through enough entries to split and merge runs.
TEST(SlotList, MatchesAnOrderedSetThroughRandomPrograms) {
    for (const ListOrder order : {ListOrder::Slot, ListOrder::NewestFirst}) {
        for (unsigned seed = 1; seed <= 6; ++seed) {
            std::mt19937 rng(seed);
            const auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
            SlotList list(order);
            Reference reference(ListedSlotOrder{order});
            uint32_t next_slot = 1;
            int64_t newest = 0;
            for (int step = 0; step < 6000; ++step) {
                const uint32_t op = pick(10);
                // Markers are irrelevant to slot order but still recorded.
                ListedSlot entry{pick(4) == 0 ? newest : static_cast<int64_t>(pick(static_cast<uint32_t>(newest) + 1)),
                                 pick(next_slot + 1)};
                if (op < 4) {
                    newest += pick(2);  // many equal markers
                    entry = ListedSlot{newest, next_slot++};
                } else if (op < 6 && !reference.empty()) {
                    entry = pick(2) ? *reference.begin() : *reference.rbegin();
                }
                if (order == ListOrder::Slot) entry.marker = 0;
                if (op < 5) {
                    list.insert(entry);
                    reference.insert(entry);
                } else {
                    ASSERT_EQ(list.erase(entry), reference.erase(entry) == 1) << "step " << step;
                }
                ASSERT_EQ(list.size(), reference.size()) << "step " << step;
                if (!reference.empty()) {
                    ASSERT_EQ(list.first(), reference.begin()->idx) << "step " << step;
                }
                if (step % 97 == 0 || reference.size() < 4) {
                    ASSERT_EQ(walked(list), walked(reference)) << "step " << step;
                }
            }
            ASSERT_EQ(walked(list), walked(reference));
            // Emptying the list from both ends leaves no runs behind.
            while (!reference.empty()) {
                const ListedSlot e = reference.size() % 2 ? *reference.begin() : *reference.rbegin();
                ASSERT_TRUE(list.erase(e));
                reference.erase(e);
            }
            EXPECT_TRUE(list.empty());
            EXPECT_EQ(walked(list), std::vector<uint32_t>{});
        }
    }
}

TEST(SlotList, NewestFirstWalksEqualMarkersInSlotOrder) {
    SlotList list(ListOrder::NewestFirst);
    // Slot 9 reused for an older marker, ties at marker 5 inserted out of slot order.
    for (const ListedSlot e : {ListedSlot{5, 4}, ListedSlot{7, 2}, ListedSlot{5, 1}, ListedSlot{5, 8}, ListedSlot{3, 9}}) {
        list.insert(e);
    }
    EXPECT_EQ(walked(list), (std::vector<uint32_t>{2, 1, 4, 8, 9}));
    EXPECT_EQ(list.first(), 2u);
    EXPECT_FALSE(list.erase(ListedSlot{7, 1}));  // the slot is listed, but under another marker
    EXPECT_TRUE(list.erase(ListedSlot{7, 2}));
    EXPECT_EQ(list.first(), 1u);
}

// Long runs of middle inserts split runs; erasing most entries merges them
// again, so a list that shrank does not keep a run per remaining entry.
TEST(SortedRuns, SplitsWhenFullAndMergesWhenSparse) {
    using Runs = SortedRuns<uint32_t, std::less<uint32_t>>;
    Runs runs;
    const uint32_t n = 20 * Runs::kRunMax;
    for (uint32_t i = 0; i < n; i += 2) runs.insert(i);
    for (uint32_t i = 1; i < n; i += 2) runs.insert(i);  // all into the middle
    expect_runs_well_formed(runs, n);
    std::vector<uint32_t> flat;
    for (size_t r = 0; r < runs.run_count(); ++r) flat.insert(flat.end(), runs.run(r).begin(), runs.run(r).end());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(flat[i], i);

    for (uint32_t i = 0; i < n; ++i) {
        if (i % 64 != 0) {
            ASSERT_TRUE(runs.erase(i));
        }
    }
    expect_runs_well_formed(runs, n / 64);
    EXPECT_LE(runs.run_count(), 2 * (n / 64) / (Runs::kRunMax / 4) + 1);
}
