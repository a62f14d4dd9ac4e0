// The binary snapshot: fixed-width little-endian fields in declared order,
// no header or names; node slots, then edge slots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graph/arena.hpp"
#include "snapshot/byte_source.hpp"
#include "snapshot/listing_along_decode.hpp"
#include "snapshot/output_buffer.hpp"
#include "snapshot/read_ahead.hpp"
#include "snapshot/snapshot_assembly.hpp"

namespace kel {

// Writes the whole snapshot to `out` and flushes it. Encoding cannot fail:
// every value of the arena has a binary form.
void write_binary_snapshot(const GraphArena& arena, OutputBuffer& out);
// The same bytes, in memory.
std::string encode_binary_snapshot(const GraphArena& arena);

// One node in the binary form the snapshot gives it, for a log that keeps
// nodes one by one; and back, from the start of `bytes`, advancing `used`
// past it. The decoder makes every check the snapshot decoder makes and
// throws SnapshotFormatError on failure.
void write_binary_node(const Node& node, OutputBuffer& out);
Node read_binary_node(std::string_view bytes, size_t& used);

// Decodes a whole arena with every well-formedness and slot-map check. On
// failure returns nothing and stores the fault's description in `error`.
// Bytes after the edge slots are not read. With a `listing`, the node slots
// are listed in its indexes on a second thread as they are decoded, when
// there are enough of them (see listing_along_decode.hpp).
std::optional<ArenaSlots> decode_binary_snapshot(std::string_view bytes, std::string& error,
                                                 ListingAlongDecode* listing = nullptr);
// As above, reading the bytes from `source` front to back in chunks of
// `chunk_bytes`, which the listing's worker reads ahead while it waits.
std::optional<ArenaSlots> decode_binary_snapshot(ByteSource& source, std::string& error,
                                                 ListingAlongDecode* listing = nullptr,
                                                 size_t chunk_bytes = ReadAhead::kDefaultChunkBytes);

}  // namespace kel
