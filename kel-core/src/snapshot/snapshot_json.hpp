// The JSON snapshot: one line of compact JSON, structures as objects with
// their fields in declared order. Written by snapshot_json_writer.cpp, read
// by snapshot_json_reader.cpp.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "snapshot/byte_source.hpp"
#include "snapshot/output_buffer.hpp"
#include "snapshot/snapshot_assembly.hpp"

namespace kel {

// Thrown when the arena holds a value JSON cannot express: a non-empty
// deferred map, whose keys are version vectors.
struct JsonSnapshotError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Writes the whole snapshot to `out` and flushes it; throws JsonSnapshotError
// partway through when a value has no JSON form, so what `out` received is
// then incomplete. GraphArena::to_json gives the same text in memory.
void write_json_snapshot(const GraphArena& arena, OutputBuffer& out);

// Decodes a whole JSON snapshot with every well-formedness and slot-map check.
// On failure returns nothing and stores the fault's description in `error`.
// A NUL byte anywhere the parser reaches fails the decode.
std::optional<ArenaSlots> decode_json_snapshot(std::string_view text, std::string& error);
// As above, reading the text from `source` front to back in pieces.
std::optional<ArenaSlots> decode_json_snapshot(ByteSource& source, std::string& error);

}  // namespace kel
