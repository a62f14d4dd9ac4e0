// What a memory folder holds, counted from outside without its lock: its
// graph as a recovery would build it, by node type, and its journal since
// the checkpoint.
#pragma once

#include <string>

#include "surface/outcome.hpp"

namespace kel {

// {"bytes_since_checkpoint", "checkpoint", "edges", "nodes", "nodes_by_type":
// {type: count}, "nodes_without_type", "records_since_checkpoint", "status"}.
Outcome<std::string> summarize_memory_folder(const std::string& folder);

}  // namespace kel
