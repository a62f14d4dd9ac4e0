// Replicated property sets in their plain (unpacked) form: version vectors,
// observed-remove sets of texts and the causal map from property name to set.
// This form implements the write protocol and is what the snapshot codecs
// read and write; nodes keep the packed form of property_map.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel {

struct Dot {
    uint64_t actor = 0;
    uint64_t counter = 0;
    bool operator==(const Dot&) const = default;
};

// Version vector: dots sorted by ascending actor, one per actor.
struct VClock {
    std::vector<Dot> dots;

    uint64_t get(uint64_t actor) const;
    // Keeps the larger counter for the dot's actor.
    void apply(Dot dot);
    uint64_t max_counter() const;
    bool operator==(const VClock&) const = default;
};

// A pending removal: the clock it was issued at and the items it removes.
struct Deferred {
    VClock clock;
    std::vector<std::string> items;
    bool operator==(const Deferred&) const = default;
};

struct Member {
    std::string text;
    VClock clock;
    bool operator==(const Member&) const = default;
};

// Observed-remove set without tombstones. `members` is kept in the order in
// which members were first added (file order for loaded data).
struct Orswot {
    VClock clock;
    std::vector<Member> members;
    std::vector<Deferred> deferred;

    // Members newest first: by the highest counter of each member's version
    // vector, descending; equal counters keep first-added order.
    std::vector<const Member*> yield_order() const;
    bool operator==(const Orswot&) const = default;
};

struct Entry {
    VClock clock;
    Orswot val;
    bool operator==(const Entry&) const = default;
};

// Causal map from property name to set; entries sorted by name bytes.
struct MapState {
    VClock clock;
    std::vector<std::pair<std::string, Entry>> entries;
    std::vector<Deferred> deferred;

    // One stamped add of `value` to property `name` by `actor`, counter taken
    // from the map clock plus one.
    void write(uint64_t actor, std::string_view name, std::string_view value);
    const Entry* find(std::string_view name) const;
    bool operator==(const MapState&) const = default;
};

}  // namespace kel
