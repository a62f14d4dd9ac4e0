// The process-wide graph, created empty on first use and never destroyed.
// Lock order everywhere: arena first, text index second; release in reverse.
#pragma once

#include "graph/arena.hpp"
#include "store/guarded.hpp"

namespace kel {

Guarded<GraphArena>& global_arena();

}  // namespace kel
