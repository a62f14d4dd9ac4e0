/*
 * Brings decoded replicated maps into normal form in place: each repeated key collapses to one
 * element, always taking the value of its last occurrence in input order. Clocks and entries are
 * sorted and deduplicated by sort_keep_last. Members, deferred removals and deferred items keep
 * their first-seen order through keep_first_position. normalize_map applies these bottom-up,
 * normalizing every clock before anything is grouped by clocks.
 */
#include "snapshot/snapshot_assembly.hpp"

#include <algorithm>
#include <numeric>

namespace kel {
namespace {

// Sorts by `less`, keeping of each run of equal keys only the last element in
// input order.
template <class T, class Less>
void sort_keep_last(std::vector<T>& v, Less less) {
    // adjacent_find with !less finds the first pair that is not strictly ascending; finding none
    // means sorted with no repeats, so a map already in normal form returns without sorting.
    const bool strictly_ascending =
        std::adjacent_find(v.begin(), v.end(), [&](const T& a, const T& b) { return !less(a, b); }) == v.end();
    if (strictly_ascending) return;
    // A stable sort keeps equal keys in input order, so each run ends with the last one given.
    // Example: actors 3,1,3 with counters 5,7,9 sort to 1:7, 3:5, 3:9, and the loop keeps 1:7 and
    // 3:9.
    std::stable_sort(v.begin(), v.end(), less);
    size_t out = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i + 1 < v.size() && !less(v[i], v[i + 1])) continue;  // a later one with this key follows
        if (out != i) v[out] = std::move(v[i]);
        ++out;
    }
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(out), v.end());
}

// Keeps input order; of each group of equal keys the first position stays and
// `take_value(first, last)` moves the last occurrence's value into it.
template <class T, class Less, class TakeValue>
void keep_first_position(std::vector<T>& v, Less less, TakeValue take_value) {
    if (v.size() < 2) return;
    std::vector<size_t> order(v.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorting indexes stably groups equal keys, with the earliest position first and the latest
    // last in each group.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(v[a], v[b]); });
    std::vector<bool> drop(v.size(), false);
    bool any = false;
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && !less(v[order[i]], v[order[j]])) ++j;
        if (j - i > 1) {
            any = true;
            // Example: texts x,y,x give order 0,2,1; group {0,2} moves element 2's value into
            // element 0 and drops element 2, leaving x,y.
            take_value(v[order[i]], v[order[j - 1]]);
            for (size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
        }
        i = j;
    }
    if (!any) return;
    size_t out = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (drop[i]) continue;
        if (out != i) v[out] = std::move(v[i]);
        ++out;
    }
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(out), v.end());
}

// Compares dot by dot on actor, then counter, so two normalized clocks with the same dots are
// equal and fall into one group.
bool clock_less(const VClock& a, const VClock& b) {
    return std::lexicographical_compare(a.dots.begin(), a.dots.end(), b.dots.begin(), b.dots.end(),
                                        [](const Dot& x, const Dot& y) {
                                            return x.actor != y.actor ? x.actor < y.actor : x.counter < y.counter;
                                        });
}

}  // namespace

void normalize_clock(VClock& clock) {
    sort_keep_last(clock.dots, [](const Dot& a, const Dot& b) { return a.actor < b.actor; });
}

void normalize_entries(std::vector<std::pair<std::string, Entry>>& entries) {
    sort_keep_last(entries, [](const auto& a, const auto& b) { return a.first < b.first; });
}

void normalize_members(std::vector<Member>& members) {
    keep_first_position(
        members, [](const Member& a, const Member& b) { return a.text < b.text; },
        [](Member& first, Member& last) { first.clock = std::move(last.clock); });
}

void normalize_deferred(std::vector<Deferred>& deferred) {
    for (Deferred& d : deferred) {
        normalize_clock(d.clock);
        // Repeated items are equal strings, so there is no value to move; only the first position
        // survives.
        keep_first_position(d.items, std::less<std::string>(), [](std::string&, std::string&) {});
    }
    // Grouping by clock relies on every clock having been normalized in the loop above.
    keep_first_position(
        deferred, [](const Deferred& a, const Deferred& b) { return clock_less(a.clock, b.clock); },
        [](Deferred& first, Deferred& last) { first.items = std::move(last.items); });
}

void normalize_map(MapState& map) {
    normalize_clock(map.clock);
    for (auto& [name, entry] : map.entries) {
        normalize_clock(entry.clock);
        normalize_clock(entry.val.clock);
        for (Member& member : entry.val.members) normalize_clock(member.clock);
        normalize_members(entry.val.members);
        normalize_deferred(entry.val.deferred);
    }
    normalize_entries(map.entries);
    normalize_deferred(map.deferred);
}

}  // namespace kel
