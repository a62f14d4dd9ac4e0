// The JSON snapshot: one line of compact JSON, structures as objects with
// their fields in declared order. GraphArena::to_json (arena.hpp) writes it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "snapshot_assembly.hpp"

namespace kel {

// Thrown by GraphArena::to_json when the arena holds a value JSON cannot
// express: a non-empty deferred map, whose keys are version vectors.
struct JsonSnapshotError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Decodes a whole JSON snapshot with every well-formedness and slot-map check.
// On failure returns nothing and stores the fault's description in `error`.
std::optional<ArenaSlots> decode_json_snapshot(std::string_view text, std::string& error);

}  // namespace kel
