// The listing behind the episodic-log fetches: the nodes with a `payload` in
// one scope, every payload value parsed (values that do not parse are
// skipped), newest marker first with equal markers in slot order, the first
// `limit` kept and handed back oldest first, each in its canonical rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"

namespace kel {

std::vector<std::string> recent_payloads(const GraphArena& arena, PayloadScope scope, std::string_view value,
                                         uint64_t limit);

}  // namespace kel
