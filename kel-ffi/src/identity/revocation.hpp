// Removal of every record listed under a one-field record key with a wanted
// value, in two steps: collect the keys under the read lock, release it, then remove
// under the write lock each key that still names a node. Another writer may
// run in between, so the count is what the search found, not what was removed.
#pragma once

#include <cstdint>
#include <string_view>

#include "index/record_keys.hpp"

namespace kel {

uint64_t revoke_matching(RecordKey key, std::string_view wanted);

}  // namespace kel
