// Removal of every record of one type whose property equals a wanted text, in
// two steps: collect the keys under the read lock, release it, then remove
// under the write lock each key that still names a node. Another writer may
// run in between, so the count is what the search found, not what was removed.
#pragma once

#include <cstdint>
#include <string_view>

#include "symbols.hpp"

namespace kel {

uint64_t revoke_matching(std::string_view node_type, Symbol property, std::string_view wanted);

}  // namespace kel
