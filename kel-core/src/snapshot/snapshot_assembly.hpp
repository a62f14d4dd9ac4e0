// Assembling an arena from decoded snapshot values, shared by the binary and
// the JSON decoder. The files hold the replicated maps as plain key/value
// lists; a key given twice keeps its last value, as it does when a map is
// rebuilt one insert at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/crdt.hpp"
#include "store/edge.hpp"
#include "store/node.hpp"
#include "store/slot_map.hpp"

namespace kel {

// The two slot maps of a decoded snapshot, ready for GraphArena::replace.
struct ArenaSlots {
    SlotMap<Node> nodes;
    SlotMap<Edge> edges;
};

// A malformed snapshot; what() is the decoder's description of the fault.
struct SnapshotFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ascending by actor; a repeated actor keeps its last counter.
void normalize_clock(VClock& clock);
// Ascending by name; a repeated name keeps its last entry.
void normalize_entries(std::vector<std::pair<std::string, Entry>>& entries);
// File order (the set's first-added order); a repeated member keeps its
// first position and its last version vector.
void normalize_members(std::vector<Member>& members);
// A repeated clock keeps its last item set; an item repeated within a set
// counts once. Each clock is normalized first.
void normalize_deferred(std::vector<Deferred>& deferred);
// All of the above, over every part of a map.
void normalize_map(MapState& map);

// A slot's value is present exactly when its version is odd.
inline void check_slot_occupation(bool present, uint32_t version) {
    if (present != static_cast<bool>(version & 1u)) throw SnapshotFormatError("inconsistent occupation in Slot");
}

// The slot-map checks on a whole decoded list ("too many slots", "first slot
// not empty"), then the free list rebuilt highest vacant slot first.
template <class T>
SlotMap<T> slot_map_from(std::vector<typename SlotMap<T>::RawSlot>&& raw) {
    std::string error;
    SlotMap<T> out = SlotMap<T>::from_raw(std::move(raw), error);
    if (!error.empty()) throw SnapshotFormatError(error);
    return out;
}
template <class T>
SlotMap<T> slot_map_from(std::vector<typename SlotMap<T>::Slot>&& slots) {
    std::string error;
    SlotMap<T> out = SlotMap<T>::from_slots(std::move(slots), error);
    if (!error.empty()) throw SnapshotFormatError(error);
    return out;
}

}  // namespace kel
