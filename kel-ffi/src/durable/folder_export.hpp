// Every node of a memory folder as one JSON object per line, read from the
// folder as a recovery would read it (one generation and a prefix of its
// journal) without its lock: for tools that read JSON lines.
//
// A line holds, keys in ascending order: "edges" (the edges the node is the
// source of: {"target", "type", "weight"}), "embedding" (the 768 floats or
// null; only when asked for), "has_embedding", "id" (creation time, ms),
// "key" (its key text), "marker", "properties" (each property's members in
// the order its set yields them), "spatial" ([x, y] or null), "type" (the
// first member of node_type, or null) and "workspace_id" (text or null).
#pragma once

#include <string>

#include "surface/outcome.hpp"

namespace kel {

// Writes the lines to the descriptor `fd`; returns {"checkpoint", "nodes",
// "records", "status"} (records: the journal records read).
Outcome<std::string> export_memory_folder(const std::string& folder, int fd, bool embeddings);

}  // namespace kel
