// What the snapshot operations tell durable mode (kel_journal), when it is
// on: a save is its checkpoint, and a load is one of its records, naming a
// copy of the file that was read. Null while no journal is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "graph/arena.hpp"
#include "journal/change_log.hpp"

namespace kel {

class DurableLog {
public:
    virtual ~DurableLog() = default;

    // Why no write may begin now: the journal has failed. Saves and loads
    // ask it before they touch a file.
    virtual std::optional<std::string> write_refusal() = 0;

    // A load is about to read the snapshot file `name`: sets `path` to the
    // path to read it by instead, a copy the journal keeps (`name` itself
    // when there is no such file). Returns why a file that is there could
    // not be kept: the load must not go on then.
    virtual std::optional<std::string> pin_for_load(const std::string& name, std::string& path) = 0;
    // Under the arena's write lock, right before the arena is replaced by
    // what was read from `pinned`.
    virtual void replacing_from(const std::string& pinned, SnapshotFormat format) = 0;
    // Lets go of a pinned file that the load did not use.
    virtual void unpin(const std::string& pinned) = 0;

    // Both snapshot files are written, the binary one as `binary_name` with
    // CRC-32C `binary_crc`, with the arena's read lock still held: makes
    // them the journal's new base and starts an empty journal. Returns why
    // it could not.
    virtual std::optional<std::string> checkpoint(const GraphArena& arena, const std::string& binary_name,
                                                  uint32_t binary_crc) = 0;
};

inline std::atomic<DurableLog*> active_durable_log{nullptr};

}  // namespace kel
