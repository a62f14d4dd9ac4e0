/*
 * Implements the version-vector operations (lookup and merge by binary search over actor-sorted
 * dots), the newest-first ordering of set members and the stamped write into the causal map. A
 * write takes a dot from the map clock and applies it to the entry clock, the member and set
 * clocks, and finally the map clock. Because the map clock is advanced, the same actor's next
 * write gets the next counter.
 */
#include "store/crdt.hpp"

#include <algorithm>

namespace kel {

// An actor with no dot reads as counter 0.
uint64_t VClock::get(uint64_t actor) const {
    auto it = std::lower_bound(dots.begin(), dots.end(), actor,
                               [](const Dot& d, uint64_t a) { return d.actor < a; });
    return (it != dots.end() && it->actor == actor) ? it->counter : 0;
}

// Inserting at the lower_bound position keeps dots sorted with one per actor; with dots
// {1:3},{5:1}, applying {5,4} gives {5:4}, and applying {3,1} slots in between.
void VClock::apply(Dot dot) {
    auto it = std::lower_bound(dots.begin(), dots.end(), dot.actor,
                               [](const Dot& d, uint64_t a) { return d.actor < a; });
    if (it != dots.end() && it->actor == dot.actor) {
        it->counter = std::max(it->counter, dot.counter);
    } else {
        dots.insert(it, dot);
    }
}

uint64_t VClock::max_counter() const {
    uint64_t m = 0;
    for (const Dot& d : dots) m = std::max(m, d.counter);
    return m;
}

std::vector<const Member*> Orswot::yield_order() const {
    std::vector<const Member*> out;
    out.reserve(members.size());
    for (const Member& m : members) out.push_back(&m);
    // A stable sort keeps members with equal highest counters in their stored order.
    std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) {
        return a->clock.max_counter() > b->clock.max_counter();
    });
    return out;
}

const Entry* MapState::find(std::string_view name) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const auto& e, std::string_view n) { return std::string_view(e.first) < n; });
    return (it != entries.end() && it->first == name) ? &it->second : nullptr;
}

void MapState::write(uint64_t actor, std::string_view name, std::string_view value) {
    // If actor 2 has no dot in the map clock, the dot is {2,1}; its next write gets {2,2}.
    const Dot dot{actor, clock.get(actor) + 1};
    if (clock.get(actor) >= dot.counter) return;  // already seen: ignored

    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const auto& e, std::string_view n) { return std::string_view(e.first) < n; });
    // An unknown name is inserted at its lower_bound position, keeping the entries sorted.
    if (it == entries.end() || it->first != name) {
        it = entries.insert(it, {std::string(name), Entry{}});
    }
    Entry& entry = it->second;
    entry.clock.apply(dot);
    Orswot& set = entry.val;
    if (set.clock.get(actor) < dot.counter) {
        // A value already present gets its clock advanced rather than a second member.
        auto m = std::find_if(set.members.begin(), set.members.end(),
                              [&](const Member& x) { return x.text == value; });
        if (m == set.members.end()) {
            set.members.push_back(Member{std::string(value), VClock{}});
            m = set.members.end() - 1;
        }
        m->clock.apply(dot);
        set.clock.apply(dot);
    }
    clock.apply(dot);
}

}  // namespace kel
