// Saving the arena to its two snapshot files and loading it back, binary
// first with the JSON file as fallback. The text index is neither saved nor
// touched by a load. Both files are streamed: neither a whole encoding nor a
// whole file is ever held in memory.
#include <cstdio>
#include <string>

#include "json/utf8_stream.hpp"
#include "persistence/atomic_file.hpp"
#include "persistence/file_source.hpp"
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

// Passes a file's bytes through while checking that they are UTF-8 text.
class Utf8CheckedSource final : public ByteSource {
public:
    explicit Utf8CheckedSource(FileSource& file) : file_(file) {}

    size_t read(char* dst, size_t n) override {
        const size_t got = file_.read(dst, n);
        if (got == 0) {
            ended_ = true;
        } else {
            check_.feed(std::string_view(dst, got));
        }
        return got;
    }
    uint64_t size() const override { return file_.size(); }

    // Reads whatever the decoder left, so that the whole file is checked.
    bool whole_file_is_utf8() {
        char rest[1 << 16];
        while (!ended_) read(rest, sizeof rest);
        return check_.finish();
    }

private:
    FileSource& file_;
    Utf8StreamCheck check_;
    bool ended_ = false;
};

// A binary file that fails to open or read counts as missing.
std::optional<ArenaSlots> decode_binary_file(ListingAlongDecode& listing) {
    FileSource file(kBinaryFile);
    if (!file.failed()) {
        std::string error;
        auto slots = decode_binary_snapshot(file, error, &listing);
        if (slots) return slots;
        if (!file.failed()) {
            print_line("Binary deserialization failed (schema mismatch or corruption): " + error +
                       ". Falling back to JSON...");
            return std::nullopt;
        }
    }
    print_line("Binary snapshot not found, checking for JSON snapshot.");
    return std::nullopt;
}

// The JSON file's slots, or the IOError to raise. A file that fails to read
// or is not UTF-8 is reported as unreadable, even if its JSON is also broken.
Outcome<ArenaSlots> decode_json_file() {
    FileSource file(kJsonFile);
    std::string error;
    std::optional<ArenaSlots> slots;
    bool utf8 = true;
    if (!file.failed()) {
        Utf8CheckedSource text(file);
        slots = decode_json_snapshot(text, error);
        utf8 = text.whole_file_is_utf8();
    }
    if (file.failed()) return io_error("File read failed for both binary and JSON: " + file.error());
    if (!utf8) return io_error("File read failed for both binary and JSON: stream did not contain valid UTF-8");
    if (!slots) return io_error("JSON Deserialization failed: " + error);
    return std::move(*slots);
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
    // The binary encoder has no failure: every arena value has a binary form.
    if (auto err = replace_file(kBinaryFile, [&](OutputBuffer& out) { write_binary_snapshot(*arena, out); }))
        return io_error("Binary file write failed: " + *err);
    try {
        if (auto err = replace_file(kJsonFile, [&](OutputBuffer& out) { write_json_snapshot(*arena, out); }))
            return io_error("JSON file write failed: " + *err);
    } catch (const JsonSnapshotError& e) {
        // The binary file is written; the previous JSON file, if any, stays.
        print_line(std::string("Warning: Failed to serialize arena to JSON: ") + e.what());
    }
    return message_result(kSaved, "success");
}

Json load_arena() {
    // A poisoned lock fails the call before any file is looked at.
    if (global_arena().poisoned()) global_arena().write();  // throws the poison fault
    // Decoded before the write lock is taken, so that other callers wait only
    // for the swap; a large binary file's indexes are built meanwhile too.
    ListingAlongDecode listing;
    std::optional<ArenaSlots> slots = decode_binary_file(listing);
    const bool listed = slots && listing.complete();
    std::string_view loaded = "Arena loaded from binary disk";
    if (!slots) {
        auto from_json = decode_json_file();
        if (!from_json.ok()) return from_json.error();
        slots = std::move(from_json.value());
        loaded = "Arena hydrated from JSON fallback disk";
    }
    {
        auto arena = global_arena().write();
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
