// A node's property map in packed form: one heap block of varints holding the
// whole causal map (clocks, entries in name order, members in first-added
// order, deferred removals). Reads walk the block without unpacking; writes
// unpack to MapState, apply the protocol and pack again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/crdt.hpp"
#include "store/symbols.hpp"

namespace kel {

class PropertyMap {
public:
    PropertyMap() = default;
    PropertyMap(PropertyMap&&) noexcept = default;
    PropertyMap& operator=(PropertyMap&&) noexcept = default;
    PropertyMap(const PropertyMap& other);
    PropertyMap& operator=(const PropertyMap& other);

    static PropertyMap pack(const MapState& state);
    // The map that writing `properties` in order by `actor` into an empty map
    // gives, packed directly: the common record insert, without the general
    // protocol's temporary structures.
    static PropertyMap from_writes(uint64_t actor,
                                   std::initializer_list<std::pair<std::string_view, std::string_view>> properties);
    // A copy of bytes already in the packed form, as a decoder that checked
    // its input builds them (the three zero bytes of the empty map give the
    // empty map).
    static PropertyMap from_packed(const uint8_t* bytes, size_t size);
    MapState unpack() const;

    // The value of a property: the first member its set yields (newest
    // first); nothing when the property is absent or its set is empty.
    std::optional<std::string_view> value(Symbol name) const;
    // All members in yield order; nothing when the property is absent.
    std::optional<std::vector<std::string_view>> members(Symbol name) const;
    // Every property in ascending name order with its members in yield order.
    std::vector<std::pair<Symbol, std::vector<std::string_view>>> all() const;

    // One stamped add (the counter of `actor` in the map clock plus one).
    void write(uint64_t actor, std::string_view name, std::string_view value);

    // The packed form with each property's interned name replaced by its
    // text (a varint length and the bytes), so that it means the same in
    // another process: what a journal keeps. Read back through MapState by
    // a checked decoder (journal/node_record.hpp).
    void append_portable(std::string& out) const;

    // Bytes of the packed form (0 for the empty map). The form delimits
    // itself, so the length is found by walking it rather than kept per node.
    size_t packed_size() const;
    void prefetch() const { __builtin_prefetch(data_.get()); }

private:
    const uint8_t* begin() const;
    // Start of the body of the entry named `name`, or nullptr.
    const uint8_t* find_entry(Symbol name) const;

    std::unique_ptr<uint8_t[]> data_;  // null: the empty map
};

}  // namespace kel
