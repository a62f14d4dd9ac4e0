/*
 * Rebuilds generation g for a recovery that holds the journal directory. It maps and checks the
 * checkpoint and starts RecoveryReads for its text index and the journal. It then loads the base
 * snapshot, checking its size and CRC against the checkpoint, and waits for those reads. Finally
 * it applies the journal's records in LSN order to both arena and index and stops once last_wanted
 * is reached. load_into serves both the base snapshot and the snapshot copies that load records
 * name.
 */
#include "durable/generation_replay.hpp"

#include "durable/recovery_reads.hpp"
#include "journal/checkpoint_image.hpp"
#include "journal/index_changes_aside.hpp"
#include "journal/journal_writer.hpp"
#include "persistence/snapshot_file_reading.hpp"

namespace kel {

// Replaces the arena from a snapshot file, as a load does; with `crc`, a
// binary file's CRC-32C is stored there.
std::optional<std::string> load_into(GraphArena& arena, const std::string& path, SnapshotFormat format,
                                     uint32_t* crc) {
    // A binary file passes its listing along to replace only when the listing is complete, and
    // otherwise only its nodes and edges. A JSON file leaves *crc untouched.
    if (format == SnapshotFormat::Binary) {
        ListingAlongDecode listing;
        std::string error;
        bool unreadable = false;
        auto slots = read_binary_snapshot_file(path, error, unreadable, &listing, crc);
        if (!slots) return path + ": " + error;
        if (listing.complete()) {
            arena.replace(std::move(slots->nodes), std::move(slots->edges), listing.payloads, listing.records,
                          listing.retrieval);
        } else {
            arena.replace(std::move(slots->nodes), std::move(slots->edges));
        }
        return std::nullopt;
    }
    auto slots = read_json_snapshot_file(path);
    if (!slots.ok()) return path + ": " + slots.error().message;
    arena.replace(std::move(slots.value().nodes), std::move(slots.value().edges));
    return std::nullopt;
}

std::optional<std::string> replay_generation(JournalDirectory& dir, uint64_t g, GraphArena& arena, BM25Index& index,
                                             std::set<std::string>& recorded, Replayed& out,
                                             uint64_t last_wanted) {
    MappedFile image_file;
    if (auto err = dir.map_whole(checkpoint_name(g), image_file))
        return "cannot read " + dir.path_of(checkpoint_name(g)) + ": " + *err;
    CheckpointHeader header;
    CheckpointBody checkpoint;
    if (auto err = read_checkpoint_header(image_file.bytes(), header, &checkpoint))
        return "the checkpoint " + dir.path_of(checkpoint_name(g)) + " is damaged: " + *err;
    // A checkpoint file must record the generation its name gives.
    if (header.generation != g)
        return "the checkpoint " + dir.path_of(checkpoint_name(g)) + " belongs to generation " +
               std::to_string(header.generation);
    // The checkpoint's text index and the journal are read meanwhile.
    const std::string name = journal_name(g);
    // Whether the journal exists is decided once here, and RecoveryReads is given its name only in
    // that case.
    out.has_journal = dir.exists(name);
    RecoveryReads reads(checkpoint, dir, out.has_journal ? std::optional<std::string>(name) : std::nullopt);
    if (header.base) {
        const std::string base_path = dir.path_of(base_name(g));
        uint32_t crc = 0;
        // The size is checked before the costly decode, and the CRC after it. Together they reject
        // a base that differs from the one the checkpoint recorded.
        if (dir.size_of(base_name(g)) != header.base->size)
            return "the snapshot " + base_path + " is missing or is not the one its checkpoint follows";
        if (auto err = load_into(arena, base_path, SnapshotFormat::Binary, &crc))
            return "the journal's base snapshot does not load: " + *err;
        if (crc != header.base->crc)
            return "the snapshot " + base_path +
                   " has changed since its checkpoint was written (was it written over in place?)";
        out.snapshot_loaded = true;
    }
    // The background reads must finish before the documents error is read and the index is taken
    // over.
    reads.wait();
    auto checkpoint_error = read_checkpoint_free_order(checkpoint, arena);
    if (!checkpoint_error) checkpoint_error = reads.documents_error();
    if (checkpoint_error)
        return "the checkpoint " + dir.path_of(checkpoint_name(g)) + " does not fit its snapshot: " +
               *checkpoint_error;
    index = std::move(reads.index());
    out.salt = header.salt;
    out.last_lsn = header.last_lsn;
    // Without a journal, the state is the checkpoint's own, with last_lsn as it recorded.
    if (!out.has_journal) return std::nullopt;

    if (auto err = reads.journal_error()) return "cannot read " + dir.path_of(name) + ": " + *err;
    bool header_seen = false;
    // The index's changes are applied beside the arena's, on a thread of
    // their own, viewing the records' texts until finished.
    auto index_aside = std::make_optional<IndexChangesAside>(index);
    // Each link a load record names is added to `recorded` before its snapshot replaces the arena.
    auto loader = [&](SnapshotFormat format, std::string_view link) -> std::optional<std::string> {
        recorded.insert(std::string(link));
        return load_into(arena, dir.path_of(std::string(link)), format);
    };
    // The first record must be the header; every later one must carry the next LSN. Example: with
    // a checkpoint last_lsn of 41, the header's first_lsn must be 42, then records 42, 43 and so
    // on follow, and out.last_lsn ends at the last one applied.
    auto apply = [&](std::string_view record) -> std::optional<std::string> {
        if (!header_seen) {
            JournalHeader jh;
            if (auto err = read_journal_header(record, jh)) return err;
            if (jh.generation != g || jh.salt != out.salt || jh.first_lsn != out.last_lsn + 1)
                return std::string("the journal does not follow the checkpoint beside it");
            header_seen = true;
            return std::nullopt;
        }
        uint64_t lsn;
        std::string_view effect;
        if (!read_effect_record(record, lsn, effect)) return std::string("a record of unknown kind");
        if (lsn != out.last_lsn + 1)
            return "record " + std::to_string(lsn) + " where record " + std::to_string(out.last_lsn + 1) +
                   " belongs";
        if (auto err = apply_change(effect, arena, index, loader, &*index_aside)) return err;
        out.last_lsn = lsn;
        ++out.records;
        return std::nullopt;
    };
    std::optional<std::string> damage;
    for (const RecoveryReads::Record& record : reads.records()) {
        // Stops only once the header has been seen and the target LSN is applied. With last_wanted
        // at UINT64_MAX, every whole record is applied.
        if (header_seen && out.last_lsn >= last_wanted) break;
        if (auto err = apply(record.bytes)) {
            damage = "the journal " + dir.path_of(name) + " is damaged at byte " + std::to_string(record.offset) +
                     ": " + *err;
            break;
        }
    }
    if (damage) {
        index_aside.reset();  // stopped before the index is emptied
        return damage;
    }
    // The index must finish reading the records' texts before the journal is released.
    index_aside->finish();
    index_aside.reset();
    reads.release_journal();  // after the index has read its texts, before the file is cut
    out.scan = reads.scan();
    // Damage in the scan is fatal only when every record was wanted. With a smaller last_wanted it
    // is not reported here.
    if (out.scan.damage && last_wanted == UINT64_MAX)
        return "the journal " + dir.path_of(name) + " is damaged at byte " + std::to_string(out.scan.damage_offset) +
               ": " + *out.scan.damage;
    // Also reached for an empty journal, since the loop can stop early only after the header is
    // seen.
    if (!header_seen) return "the journal " + dir.path_of(name) + " has no whole header";
    return std::nullopt;
}

}  // namespace kel
