// Property maps with one part each out of normal form (a clock's actors
// not ascending, names out of order or repeated, a member repeated, deferred
// removals), beside two maps already normal, for the decoders that read a
// map straight into packed form and must normalize every other.
#pragma once

#include <string>
#include <vector>

#include "store/crdt.hpp"

namespace kel::testing {

struct MapCase {
    std::string what;
    MapState map;
    bool normal;  // normalizing leaves it as it is
};

inline std::vector<MapCase> maps_out_of_normal_form() {
    // Members yield in vector order: their counters descend, so a map
    // written newest member first reads back in the same order.
    auto set = [](const std::vector<std::string>& texts) {
        Orswot s;
        s.clock = VClock{{{1, 100}}};
        for (size_t i = 0; i < texts.size(); ++i) s.members.push_back(Member{texts[i], VClock{{{1, 100 - i}}}});
        return s;
    };
    auto base = [&] {
        MapState m;
        m.clock = VClock{{{1, 100}, {2, 3}}};
        m.entries.push_back({"a", Entry{VClock{{{1, 90}}}, set({"u", "v"})}});
        m.entries.push_back({"b", Entry{VClock{{{1, 90}}}, set({"w", "x"})}});
        return m;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i) many.push_back("m" + std::to_string(100 + i));
    std::vector<std::string> repeat_at_end = many;
    repeat_at_end.back() = repeat_at_end.front();
    const VClock descending{{{2, 3}, {1, 100}}};

    std::vector<MapCase> cases;
    auto add = [&](std::string what, bool normal, auto change) {
        MapState m = base();
        change(m);
        cases.push_back({std::move(what), std::move(m), normal});
    };
    add("normal", true, [](MapState&) {});
    add("17 distinct members", true, [&](MapState& m) { m.entries[0].second.val = set({many.begin(), many.begin() + 17}); });
    add("map clock", false, [&](MapState& m) { m.clock = descending; });
    add("entry clock", false, [&](MapState& m) { m.entries[1].second.clock = descending; });
    add("set clock", false, [&](MapState& m) { m.entries[1].second.val.clock = descending; });
    add("member clock", false, [](MapState& m) { m.entries[1].second.val.members[1].clock = VClock{{{9, 1}, {1, 50}}}; });
    add("names", false, [](MapState& m) { std::swap(m.entries[0], m.entries[1]); });
    add("repeated name", false, [](MapState& m) { m.entries[1].first = "a"; });
    add("repeated member", false, [&](MapState& m) { m.entries[0].second.val = set({"x", "y", "x"}); });
    add("repeated among 20", false, [&](MapState& m) { m.entries[0].second.val = set(repeat_at_end); });
    add("set removals", false,
        [](MapState& m) { m.entries[0].second.val.deferred.push_back(Deferred{VClock{{{3, 1}}}, {"z", "z"}}); });
    add("map removals", false, [](MapState& m) { m.deferred.push_back(Deferred{VClock{{{4, 2}, {3, 1}}}, {"q"}}); });
    return cases;
}

}  // namespace kel::testing
