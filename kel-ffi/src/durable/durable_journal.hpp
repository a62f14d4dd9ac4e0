// Durable mode: the process's journal, attached to the arena and its text
// index while open. Opening recovers what the folder holds (the newest
// checkpoint, then its journal replayed) into an empty arena; every write
// call then leaves one record; a save is a checkpoint that starts a new,
// empty journal; a load is a record naming a link to the file it read.
//
// When the journal fails (a write or a flush refused), the calls whose
// records it cannot keep fail, and their changes are taken back: the arena
// and the text index are put back to what the journal keeps, replayed from
// the folder. Every later write is refused before it changes anything;
// reads go on. Closing and opening again in this process, with nothing
// changed in between, starts a new checkpoint from memory.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "durable/journal_directory.hpp"
#include "journal/change_log.hpp"
#include "journal/journal_writer.hpp"
#include "records/durable_log.hpp"
#include "surface/outcome.hpp"

namespace kel {

class DurableJournal final : public DurableLog {
public:
    // The one journal of the process, created on first use, never destroyed.
    static DurableJournal& instance();

    // Opens durable mode on the folder of the snapshot files (the current
    // directory) and returns the recovery report.
    Outcome<std::string> open(SyncMode mode);
    Outcome<std::string> close();
    std::string status() const;

    // After `writer` failed a call: puts the arena and the text index back
    // to what the journal keeps, unless that is done already.
    void take_back_unkept(const JournalWriter& writer) noexcept;

    std::optional<std::string> write_refusal() override;

    std::optional<std::string> pin_for_load(const std::string& name, std::string& path) override;
    void replacing_from(const std::string& pinned, SnapshotFormat format) override;
    void unpin(const std::string& pinned) override;
    std::optional<std::string> checkpoint(const GraphArena& arena, const std::string& binary_name,
                                          uint32_t binary_crc) override;

private:
    struct Session;
    class ChangeWatch;
    // A journal this process closed, with what it held then.
    struct Closed {
        std::string path;
        uint64_t generation = 0;
        uint64_t journal_size = 0;
        uint64_t last_lsn = 0;
    };
    // With the arena, its index and mutex_ locked: takes back the changes
    // the failed journal does not keep.
    void restore_kept(GraphArena& arena, BM25Index& index);

    // Recovers or starts generation state into the locked arena and index.
    struct Recovery {
        bool snapshot_loaded = false;
        uint64_t records = 0;
        uint64_t torn_bytes = 0;
    };

    mutable std::mutex mutex_;  // guards session_ and its file bookkeeping
    std::unique_ptr<Session> session_;
    std::optional<Closed> closed_;
    std::unique_ptr<ChangeWatch> watch_;  // attached while closed_ is set
};

}  // namespace kel
