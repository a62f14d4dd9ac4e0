// Reading back what the journal's folder holds: a snapshot file into the
// arena, and a whole generation (base snapshot, checkpoint, journal) into an
// empty arena and text index, as a recovery does and as a failed journal
// does to take back the changes it cannot keep.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "durable/journal_directory.hpp"
#include "graph/arena.hpp"
#include "journal/change_log.hpp"
#include "journal/log_reader.hpp"
#include "text/bm25.hpp"

namespace kel {

// Replaces the arena from a snapshot file, as a load does; with `crc`, a
// binary file's CRC-32C is stored there.
std::optional<std::string> load_into(GraphArena& arena, const std::string& path, SnapshotFormat format,
                                     uint32_t* crc = nullptr);

// What replaying a generation found.
struct Replayed {
    bool snapshot_loaded = false;
    uint64_t records = 0;
    uint64_t salt = 0;
    uint64_t last_lsn = 0;  // the last record applied
    bool has_journal = false;
    LogScan scan;  // of the journal, when there is one
};

// Replays generation `g` of the folder into the empty `arena` and `index`:
// its base snapshot, its checkpoint, then its journal up to record
// `last_wanted`. The loads the records name are added to `recorded`.
// Returns why the generation cannot be replayed.
std::optional<std::string> replay_generation(JournalDirectory& dir, uint64_t g, GraphArena& arena, BM25Index& index,
                                             std::set<std::string>& recorded, Replayed& out,
                                             uint64_t last_wanted = UINT64_MAX);

}  // namespace kel
