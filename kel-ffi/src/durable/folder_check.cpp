/*
 * Checks a memory folder through a FolderReader and reports every fault it finds as JSON; it does
 * not stop at the first one. check_memory_folder decides what there is to check. When there is a
 * checkpoint generation, Checker::check_generation checks the checkpoint, then the snapshot under
 * it, but only if the checkpoint held. It then checks the journal, tied to the checkpoint's header
 * only if that header held. check_beside_snapshots then decodes the loose snapshot files. Faults,
 * the count of records and the journal's end pile up in the Checker's public fields. Checksum
 * faults are narrowed to a single damaged byte where the arithmetic allows.
 */
#include "durable/folder_check.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "durable/damaged_byte.hpp"
#include "durable/folder_reader.hpp"
#include "durable/journal_directory.hpp"
#include "journal/crc32c.hpp"
#include "journal/journal_writer.hpp"
#include "journal/log_format.hpp"
#include "json/json_text.hpp"
#include "store/little_endian.hpp"

namespace kel {
namespace {

// Only a torn journal tail carries kDropsTail. Every other checkpoint, snapshot-under-checkpoint
// or journal fault carries kRefuses, and the loose snapshot files carry their own texts.
constexpr const char* kRefuses = "a recovery refuses the folder";
constexpr const char* kDropsTail = "a recovery drops the torn tail and keeps the records before it";
constexpr std::string_view kCheckpointMagic = "KELCKPT1";
constexpr const char* kSnapshotBinary = ".kel_arena.bin";
constexpr const char* kSnapshotJson = ".kel_arena.json";

// One reported fault: offset is a byte position inside file, and recovery is one of the texts
// above.
struct Fault {
    std::string file;
    uint64_t offset;
    std::string fault;
    std::string recovery;
};

// Reads a little-endian 32-bit value at `at`, so callers must make sure at + 4 fits in s.
uint32_t u32_at(std::string_view s, size_t at) { return static_cast<uint32_t>(load_little_endian<4>(s.data() + at)); }

// The offset a decoder's message names ("... at byte N ..."), else 0.
uint64_t byte_named_in(std::string_view message) {
    constexpr std::string_view kAt = "at byte ";
    const size_t at = message.find(kAt);
    if (at == std::string_view::npos) return 0;
    uint64_t n = 0;
    // Reads the digits that follow "at byte " and stops at the first non-digit, so "bad value at
    // byte 37: ..." gives 37.
    for (size_t i = at + kAt.size(); i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint64_t>(message[i] - '0');
    return n;
}

// Which of the four bytes of a stored checksum is damaged, when the stored
// and the expected checksums differ in that byte alone.
std::optional<uint64_t> single_differing_byte(uint32_t stored, uint32_t expected) {
    // If the two checksums are equal, d is 0, the loop never runs and the result is nullopt. For
    // 0x11223344 against 0x11AA3344, d is 0x00880000, which only the mask for i = 2 clears, so
    // byte 2 of the little-endian field is returned.
    const uint32_t d = stored ^ expected;
    for (uint64_t i = 0; i < 4 && d != 0; ++i)
        if ((d & ~(0xffu << (8 * i))) == 0) return i;
    return std::nullopt;
}

// Where one damaged byte lies in the fragment at `pos`, whose checksum or
// length does not hold: in its stored checksum, in what the checksum covers
// (type and data), or in its length (the length that makes the checksum
// hold again); `pos` when no single byte explains it.
uint64_t damaged_byte_in_fragment(std::string_view log, uint64_t pos) {
    using namespace journal_format;
    // This is the payload room left in this block after the header, capped at the end of the log.
    // framing_fault_at calls this only once a whole header fits in both the block and the log, so
    // the subtraction cannot wrap.
    const size_t room = std::min<size_t>(kBlockSize - pos % kBlockSize, log.size() - pos) - kHeaderSize;
    const uint32_t stored_masked = u32_at(log, pos);
    const uint32_t stored = crc32c_unmask(stored_masked);
    // The checksum covers the type byte at pos + 6 and the data after it, 1 + length bytes in all.
    // Bytes 4 and 5 hold the length and bytes 0 to 3 hold the masked checksum.
    auto sum_of = [&](size_t length) { return crc32c(log.substr(pos + 6, 1 + length)); };
    const auto* h = reinterpret_cast<const unsigned char*>(log.data() + pos);
    const size_t length = size_t{h[4]} | size_t{h[5]} << 8;
    // Checksums are compared only when the stored length fits in the room. First it asks whether
    // only the stored checksum bytes differ, then whether one byte of the covered range explains
    // the mismatch.
    if (length <= room) {
        const uint32_t actual = sum_of(length);
        if (auto i = single_differing_byte(stored_masked, crc32c_mask(actual))) return pos + *i;
        if (auto at = single_damaged_byte(stored, actual, 1 + length)) return pos + 6 + *at;
    }
    // If neither explains it, a damaged length byte is tried. Each of the 255 other values of byte
    // 4, then of byte 5, that fits the room is tested, and the first one that makes the checksum
    // hold names that byte.
    for (size_t i = 4; i <= 5; ++i) {
        const size_t shift = 8 * (i - 4);
        for (size_t v = 0; v < 256; ++v) {
            const size_t candidate = (length & ~(size_t{0xff} << shift)) | v << shift;
            if (candidate != length && candidate <= room && sum_of(candidate) == stored) return pos + i;
        }
    }
    return pos;
}

// Where, from the start of a record at `pos`, its framing first fails: the
// damaged byte where a single one explains the fault, else the field that
// is wrong; the record's start when every fragment is whole.
uint64_t framing_fault_at(std::string_view log, uint64_t pos) {
    using namespace journal_format;
    const uint64_t record = pos;
    while (pos < log.size()) {
        // Where fewer than a header's bytes are left in the block, they must all be zero padding.
        // The first non-zero one is the fault, and otherwise the walk moves on to the next block.
        const size_t room = kBlockSize - pos % kBlockSize;
        if (room < kHeaderSize) {
            for (size_t i = pos; i < pos + room && i < log.size(); ++i)
                if (log[i] != '\0') return i;
            pos += room;
            continue;
        }
        // A header cut off by the end of the log is reported at its start.
        if (pos + kHeaderSize > log.size()) return pos;
        const auto* h = reinterpret_cast<const unsigned char*>(log.data() + pos);
        const size_t length = size_t{h[4]} | size_t{h[5]} << 8;
        const uint8_t type = h[6];
        // Valid fragment types lie from kFull to kLast, and a bad type is reported at its own
        // byte, pos + 6.
        if (type < kFull || type > kLast) return pos + 6;
        if (pos % kBlockSize + kHeaderSize + length > kBlockSize || pos + kHeaderSize + length > log.size() ||
            crc32c_unmask(u32_at(log, pos)) != crc32c(log.substr(pos + 6, 1 + length)))
            return damaged_byte_in_fragment(log, pos);
        pos += kHeaderSize + length;
        // A Full or Last fragment ends the record, so if the walk reaches here with every fragment
        // whole, the record's start is returned. First and Middle fragments continue into the next
        // one.
        if (type == kFull || type == kLast) return record;
    }
    return record;
}

// Holds the reader by reference, so the FolderReader must outlive it. check_memory_folder reads
// faults, records and journal_end after the checks have run.
class Checker {
public:
    explicit Checker(FolderReader& reader) : r_(reader) {}

    std::vector<Fault> faults;
    // Counts effect records that passed, not the journal header. journal_end stays 0 unless
    // check_journal reaches its end.
    uint64_t records = 0;
    uint64_t journal_end = 0;

    void check_generation();
    // Returns whether a snapshot file was there to check.
    bool check_beside_snapshots();

private:
    void fault(const std::string& file, uint64_t offset, std::string what, const char* recovery) {
        faults.push_back({file, offset, std::move(what), recovery});
    }
    bool check_checkpoint(CheckpointHeader& header);
    void check_base(const CheckpointHeader& header);
    void check_journal(const CheckpointHeader* header);

    FolderReader& r_;
};

bool Checker::check_checkpoint(CheckpointHeader& header) {
    const uint64_t g = r_.generation();
    const std::string path = r_.path_of(checkpoint_name(g));
    const std::string_view image = r_.checkpoint_bytes();
    // The file needs at least the magic text and a 4-byte checksum trailer. The trailer is the
    // plain CRC-32C of every byte before it; unlike journal fragments, it is not masked.
    if (image.size() < kCheckpointMagic.size() + 4) {
        fault(path, image.size(), "the checkpoint ends early (" + std::to_string(image.size()) + " bytes)", kRefuses);
        return false;
    }
    for (size_t i = 0; i < kCheckpointMagic.size(); ++i) {
        if (image[i] != kCheckpointMagic[i]) {
            fault(path, i, "not a checkpoint: it does not begin with its magic text", kRefuses);
            return false;
        }
    }
    const std::string_view covered = image.substr(0, image.size() - 4);
    const uint32_t stored = u32_at(image, covered.size());
    const uint32_t actual = crc32c(covered);
    // The checksum is checked before the header is parsed, so read_checkpoint_header only ever
    // sees bytes that passed. Any failure returns false, which skips check_base and checks the
    // journal without a header.
    if (stored != actual) {
        if (auto i = single_differing_byte(stored, actual)) {
            fault(path, covered.size() + *i, "the checkpoint's stored checksum is damaged at this byte", kRefuses);
        } else if (auto at = single_damaged_byte(stored, actual, covered.size())) {
            fault(path, *at, "the checkpoint fails its checksum: this byte is damaged", kRefuses);
        } else {
            fault(path, covered.size(),
                  "the checkpoint fails its checksum (stored at this byte; the file is cut or damaged)", kRefuses);
        }
        return false;
    }
    if (auto err = read_checkpoint_header(image, header)) {
        fault(path, kCheckpointMagic.size(), "the checkpoint's header does not read: " + *err, kRefuses);
        return false;
    }
    if (header.generation != g) {
        fault(path, kCheckpointMagic.size() + 4,
              "the checkpoint belongs to generation " + std::to_string(header.generation), kRefuses);
        return false;
    }
    return true;
}

void Checker::check_base(const CheckpointHeader& header) {
    if (!header.base) return;
    const std::string path = r_.path_of(base_name(r_.generation()));
    // The checkpoint names a base, so its absence refuses the folder.
    if (!r_.base()) {
        fault(path, 0, "the snapshot the checkpoint rests on is missing", kRefuses);
        return;
    }
    struct stat st;
    if (::fstat(r_.base().fd(), &st) != 0) {
        fault(path, 0, "cannot read it: " + system_text(errno), kRefuses);
        return;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // Sizes are compared before the slower whole-file checksum. A shorter file is reported where
    // it ends: 900 bytes against 1000 expected gives offset 900.
    if (size != header.base->size) {
        fault(path, std::min(size, header.base->size),
              "the snapshot is " + std::to_string(size) + " bytes where its checkpoint expects " +
                  std::to_string(header.base->size),
              kRefuses);
        return;
    }
    DescriptorSource source(r_.base().fd());
    const uint32_t actual = source.whole_file_crc();
    // A read error makes the computed checksum meaningless, so it is reported instead of a
    // mismatch.
    if (!source.error().empty()) {
        fault(path, 0, "cannot read it: " + source.error(), kRefuses);
        return;
    }
    if (actual != header.base->crc) {
        const auto at = single_damaged_byte(header.base->crc, actual, size);
        fault(path, at ? *at : 0,
              at ? "the snapshot fails the checksum its checkpoint keeps: this byte is damaged"
                 : "the snapshot fails the checksum its checkpoint keeps (written over in place?)",
              kRefuses);
    }
}

void Checker::check_journal(const CheckpointHeader* header) {
    if (!r_.journal()) return;
    const uint64_t g = r_.generation();
    const std::string path = r_.path_of(journal_name(g));
    JournalRead read;
    // Only the journal's size recorded by the reader is read, so records appended during the check
    // are left out.
    if (auto err = read_journal(r_.journal().fd(), r_.journal_size(), read)) {
        fault(path, 0, "cannot read it: " + *err, kRefuses);
        return;
    }
    // Without a checkpoint header there is nothing to continue from, so the first number is taken
    // from the journal header at the next line.
    uint64_t next_lsn = header ? header->last_lsn + 1 : 0;
    for (size_t i = 0; i < read.records.size(); ++i) {
        const JournalRecord& record = read.records[i];
        auto refuse = [&](std::string what) { fault(path, record.offset, std::move(what), kRefuses); };
        // The first record is the journal header. It must name this generation, and when the
        // checkpoint read, its salt and first record number must follow on from the checkpoint's
        // last_lsn.
        if (i == 0) {
            JournalHeader jh;
            if (auto err = read_journal_header(record.bytes, jh)) return refuse(*err);
            if (jh.generation != g)
                return refuse("the journal's header names generation " + std::to_string(jh.generation));
            if (header && jh.salt != header->salt)
                return refuse("the journal's header has another salt than its checkpoint: it does not follow it");
            if (header && jh.first_lsn != next_lsn)
                return refuse("the journal begins at record " + std::to_string(jh.first_lsn) + " where record " +
                              std::to_string(next_lsn) + " belongs");
            next_lsn = jh.first_lsn;
            continue;
        }
        uint64_t lsn;
        std::string_view effect;
        // Every later record must be an effect record numbered one after the last. Each refusal
        // returns, which leaves journal_end at 0 and skips the scan faults below.
        if (!read_effect_record(record.bytes, lsn, effect)) return refuse("a record of unknown kind");
        if (lsn != next_lsn)
            return refuse("record " + std::to_string(lsn) + " where record " + std::to_string(next_lsn) + " belongs");
        // A load comes first in its effect: kind, format, then the name.
        if (effect.size() >= 10 && effect[0] == static_cast<char>(ChangeLog::Op::Load)) {
            const uint64_t n = load_little_endian<8>(effect.data() + 2);
            // This is written as n > size - 10 rather than n + 10 > size so that a huge n cannot
            // overflow. In a 15-byte effect, n = 5 fits at bytes 10 to 14 and n = 6 is refused.
            if (n > effect.size() - 10) return refuse("a load record whose file name is cut short");
            const std::string name(effect.substr(10, n));
            if (!r_.loaded(name)) return refuse("a load of " + name + ", which is missing from the folder");
        }
        ++next_lsn;
        ++records;
    }
    // Damage inside the journal takes precedence over a missing header, which takes precedence
    // over a torn tail. Only the torn tail is a fault a recovery survives.
    if (read.scan.damage) {
        fault(path, framing_fault_at(read.bytes, read.scan.damage_offset),
              "the journal is damaged in the record at byte " + std::to_string(read.scan.damage_offset) + ": " +
                  *read.scan.damage,
              kRefuses);
    } else if (read.records.empty()) {
        fault(path, 0, "the journal has no whole header", kRefuses);
    } else if (read.scan.torn_bytes > 0) {
        fault(path, framing_fault_at(read.bytes, read.scan.end),
              "a torn tail: the " + std::to_string(read.scan.torn_bytes) + " bytes from byte " +
                  std::to_string(read.scan.end) + " are no whole record",
              kDropsTail);
    }
    journal_end = read.scan.end;
}

void Checker::check_generation() {
    CheckpointHeader header;
    const bool checkpoint_ok = check_checkpoint(header);
    if (checkpoint_ok) check_base(header);
    // The journal is checked even when the checkpoint failed, but without its header, so the
    // checks against the checkpoint (salt and first record) are skipped.
    check_journal(checkpoint_ok ? &header : nullptr);
}

bool Checker::check_beside_snapshots() {
    const std::string binary = r_.folder() + "/" + kSnapshotBinary;
    const std::string json = r_.folder() + "/" + kSnapshotJson;
    // The snapshot files lie in the folder itself. A missing file gives an empty handle, which
    // counts as nothing to check.
    FileHandle json_file(open_quietly(AT_FDCWD, json.c_str()));
    const bool has_json = static_cast<bool>(json_file);
    auto check_json = [&] {
        std::string error;
        if (!decode_snapshot(json_file.fd(), SnapshotFormat::Json, error))
            fault(json, byte_named_in(error), "the JSON snapshot does not load: " + error,
                  "a load of the snapshot files fails");
    };
    FileHandle binary_file(open_quietly(AT_FDCWD, binary.c_str()));
    // With no binary file, the JSON file is checked alone, and the result is whether it was there.
    if (!binary_file) {
        if (has_json) check_json();
        return has_json;
    }
    // The binary file a checkpoint links is checked by its checksum already.
    struct stat here, base;
    // Matching device and inode numbers mean the binary file is the checkpoint's base itself,
    // already covered by its checksum.
    if (r_.base() && ::fstat(binary_file.fd(), &here) == 0 && ::fstat(r_.base().fd(), &base) == 0 &&
        here.st_dev == base.st_dev && here.st_ino == base.st_ino)
        return true;
    std::string error;
    if (!decode_snapshot(binary_file.fd(), SnapshotFormat::Binary, error)) {
        fault(binary, byte_named_in(error), "the binary snapshot does not load: " + error,
              has_json ? "a load of the snapshot files reads .kel_arena.json instead"
                       : "a load of the snapshot files fails");
        // The JSON file is decoded only when the binary one fails, because only then would a load
        // read it.
        if (has_json) check_json();
    }
    return true;
}

}  // namespace

Outcome<std::string> check_memory_folder(const std::string& folder) {
    FolderReader reader;
    if (auto err = reader.open(folder)) return journal_error("cannot read " + *err);
    Checker checker(reader);
    bool journal_files = false;
    for (const std::string& name : reader.names())
        journal_files |= name.rfind("journal-", 0) == 0 || name.rfind("checkpoint-", 0) == 0;
    bool checked = reader.generation() > 0 || journal_files;
    // A generation of 0 means no checkpoint was found. Journal files without one get a single
    // fault at the journal folder.
    if (reader.generation() > 0) {
        checker.check_generation();
    } else if (journal_files) {
        checker.faults.push_back({reader.journal_folder(), 0, "journal files but no checkpoint", kRefuses});
    }
    checked |= checker.check_beside_snapshots();
    // An error is returned only when there was nothing to check. A folder full of faults still
    // reports "success", with its faults listed.
    if (!checked)
        return journal_error("cannot read " + reader.folder() + ": it holds no journal and no snapshot files");

    JsonWriter w;
    // Keys are written in alphabetical order, the same order the header documents.
    w.begin_object().key("checkpoint").unsigned_integer(reader.generation()).key("faults").begin_array();
    for (const Fault& f : checker.faults) {
        w.begin_object().key("fault").string(f.fault).key("file").string(f.file);
        w.key("offset").unsigned_integer(f.offset).key("recovery").string(f.recovery).end_object();
    }
    w.end_array().key("journal_bytes").unsigned_integer(checker.journal_end);
    w.key("records").unsigned_integer(checker.records).key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
