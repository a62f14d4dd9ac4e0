// The binary snapshot: fixed-width little-endian fields in declared order,
// no header or names; node slots, then edge slots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "arena.hpp"
#include "snapshot_assembly.hpp"

namespace kel {

// Encoding cannot fail: every value of the arena has a binary form.
std::string encode_binary_snapshot(const GraphArena& arena);

// Decodes a whole arena with every well-formedness and slot-map check. On
// failure returns nothing and stores the fault's description in `error`.
// Bytes after the edge slots are not read.
std::optional<ArenaSlots> decode_binary_snapshot(std::string_view bytes, std::string& error);

}  // namespace kel
