// The erase rule of the open-addressed tables that probe linearly and keep no
// markers for erased entries: the gap an erase leaves is closed by moving
// later entries of the probe run back into it.
#pragma once

#include <cstddef>

namespace kel {

// Whether the entry at position j, whose probe starts at `home`, moves back
// into the free position `hole` before it in the same run: exactly when its
// probe passes the hole on the way to j (counting round the table's end), so
// that every probe still reaches its entry. `mask` is the table size minus one.
inline bool fills_hole(size_t j, size_t home, size_t hole, size_t mask) {
    return ((j - home) & mask) >= ((j - hole) & mask);
}

}  // namespace kel
