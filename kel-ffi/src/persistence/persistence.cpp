// Saving the arena to its two snapshot files and loading it back, binary
// first with the JSON file as fallback. The text index is neither saved nor
// touched by a load. Both files are streamed: neither a whole encoding nor a
// whole file is ever held in memory.
#include <cstdio>
#include <string>
#include <vector>

#include "journal/checksummed_output.hpp"
#include "persistence/atomic_file.hpp"
#include "persistence/snapshot_file_reading.hpp"
#include "records/durable_log.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "snapshot/snapshot_binary.hpp"
#include "snapshot/snapshot_json.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

const std::string kBinaryFile = ".kel_arena.bin";
const std::string kJsonFile = ".kel_arena.json";
constexpr std::string_view kSaved = "Arena serialized to disk (dual format)";

// One diagnostic line on standard error, written in one piece.
void print_line(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A binary file that fails to open or read counts as missing.
std::optional<ArenaSlots> decode_binary_file(const std::string& path, ListingAlongDecode& listing) {
    std::string error;
    bool unreadable = false;
    auto slots = read_binary_snapshot_file(path, error, unreadable, &listing);
    if (slots) return slots;
    if (!unreadable) {
        print_line("Binary deserialization failed (schema mismatch or corruption): " + error +
                   ". Falling back to JSON...");
        return std::nullopt;
    }
    print_line("Binary snapshot not found, checking for JSON snapshot.");
    return std::nullopt;
}

// Streams one encoding into a new version of `path`. A JsonSnapshotError
// thrown by `encode` leaves the file as it was and passes on.
template <class Encode>
std::optional<std::string> replace_file(const std::string& path, Encode&& encode) {
    FileReplacement file(path);
    if (auto err = file.open()) return err;
    encode(file.out());
    return file.commit();
}

}  // namespace

Json snapshot_arena() {
    auto arena = global_arena().read();
    DurableLog* log = active_durable_log.load();
    // A failed journal refuses saves, which would be its checkpoints.
    if (log) {
        if (auto why = log->write_refusal()) return journal_error(*why);
    }
    // The binary encoder has no failure: every arena value has a binary form.
    // With durable mode on, the binary file is summed as it is written: the
    // journal rests on it and checks it before it uses it again.
    uint32_t binary_crc = 0;
    if (auto err = replace_file(kBinaryFile, [&](OutputBuffer& out) {
            if (!log) return write_binary_snapshot(*arena, out);
            ChecksummedOutput summed(out);
            write_binary_snapshot(*arena, summed);
            binary_crc = summed.crc();
        }))
        return io_error("Binary file write failed: " + *err);
    try {
        if (auto err = replace_file(kJsonFile, [&](OutputBuffer& out) { write_json_snapshot(*arena, out); }))
            return io_error("JSON file write failed: " + *err);
    } catch (const JsonSnapshotError& e) {
        // The binary file is written; the previous JSON file, if any, stays.
        print_line(std::string("Warning: Failed to serialize arena to JSON: ") + e.what());
    }
    if (log) {
        if (auto err = log->checkpoint(*arena, kBinaryFile, binary_crc))
            return journal_error("Checkpoint failed: " + *err);
    }
    return message_result(kSaved, "success");
}

Json load_arena() {
    // A poisoned lock fails the call before any file is looked at.
    if (global_arena().poisoned()) global_arena().write();  // throws the poison fault
    // With durable mode on, the files are read from copies the journal keeps
    // and then names.
    DurableLog* log = active_durable_log.load();
    std::string binary_path = kBinaryFile;
    if (log) {
        if (auto why = log->write_refusal()) return journal_error(*why);
        if (auto err = log->pin_for_load(kBinaryFile, binary_path))
            return journal_error("Cannot keep " + kBinaryFile + " for the journal: " + *err);
    }
    std::string json_path;
    // Pinned files that end up unused are let go on the way out.
    struct Unpin {
        DurableLog* log;
        std::vector<std::string> paths;
        std::string used;
        ~Unpin() {
            if (log)
                for (const std::string& p : paths)
                    if (p != used) log->unpin(p);
        }
    } unpin{log, {binary_path}, {}};
    // Decoded before the write lock is taken, so that other callers wait only
    // for the swap; a large binary file's indexes are built meanwhile too.
    ListingAlongDecode listing;
    std::optional<ArenaSlots> slots = decode_binary_file(binary_path, listing);
    const bool listed = slots && listing.complete();
    std::string_view loaded = "Arena loaded from binary disk";
    if (!slots) {
        json_path = kJsonFile;
        if (log) {
            if (auto err = log->pin_for_load(kJsonFile, json_path))
                return journal_error("Cannot keep " + kJsonFile + " for the journal: " + *err);
        }
        unpin.paths.push_back(json_path);
        auto from_json = read_json_snapshot_file(json_path);
        if (!from_json.ok()) return from_json.error();
        slots = std::move(from_json.value());
        loaded = "Arena hydrated from JSON fallback disk";
    }
    {
        auto arena = global_arena().write();
        if (log) {
            unpin.used = json_path.empty() ? binary_path : json_path;
            log->replacing_from(unpin.used, json_path.empty() ? SnapshotFormat::Binary : SnapshotFormat::Json);
        }
        if (listed) {
            arena->replace(std::move(slots->nodes), std::move(slots->edges), listing.payloads, listing.records,
                           listing.retrieval);
        } else {
            arena->replace(std::move(slots->nodes), std::move(slots->edges));
        }
    }
    // Now the previous content (and `listing` its lists): freed with the
    // lock already released.
    slots.reset();
    return message_result(loaded, "success");
}

}  // namespace kel
