// Where a single damaged byte lies, told by a checksum alone. CRC-32C is
// linear: two texts of one length differ in their sums by the sum of their
// difference, and a difference of one byte, e, at distance d from the end
// sums to e's table entry carried through d zero bytes. So walking the
// difference of the sums back one byte at a time finds the position (and
// the damage is one byte) when it meets a table entry. The walk reads no
// data, only the length: one step per byte.
#pragma once

#include <cstdint>
#include <optional>

namespace kel {

// The offset, within `length` bytes summed, of the one byte whose damage
// turns the sum `expected` into `actual`; nothing when no single damaged
// byte explains the difference.
std::optional<uint64_t> single_damaged_byte(uint32_t expected, uint32_t actual, uint64_t length);

}  // namespace kel
