/*
 * Reads a memory folder's journal folder without locking it or writing to it. open resolves the
 * folder and lists the journal folder, then takes the highest checkpoint-N as the generation. It
 * opens that generation's checkpoint, base, journal and every loaded- file by descriptor, and
 * starts again if the checkpoint vanished meanwhile. read_journal takes the journal up to the size
 * fstat gave at open, scans its framing and rereads a doubtful tail until it settles or the file
 * grows. rebuild_folder applies the base snapshot, the checkpoint's free order and each journal
 * record in LSN order, and falls back to the snapshot files when there is no checkpoint.
 */
#include "durable/folder_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "durable/journal_directory.hpp"
#include "journal/change_log.hpp"
#include "journal/crc32c.hpp"
#include "journal/journal_writer.hpp"
#include "journal/stretches_ahead.hpp"
#include "snapshot/snapshot_binary.hpp"
#include "snapshot/snapshot_json.hpp"

namespace kel {

// Marking the handle -1 after closing means the destructor and move assignment never close the
// same descriptor twice.
void FileHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// openat refuses O_NOATIME with EPERM when the caller does not own the file, so that case is
// retried without it. Every other failure returns -1 and leaves errno as openat set it, and
// callers read errno for ENOENT.
int open_quietly(int dir_fd, const char* name, int flags) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOATIME | flags);
    if (fd >= 0 || errno != EPERM) return fd;
    return ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | flags);  // not the owner
}

// The size is taken once, here. When fstat fails, error_ is set and every later read returns 0.
DescriptorSource::DescriptorSource(int fd) : fd_(fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error_ = system_text(errno);
    } else {
        size_ = static_cast<uint64_t>(st.st_size);
    }
}

// pread at offset_ leaves the descriptor's own offset untouched, and EINTR is retried. The CRC is
// extended over exactly the bytes returned, so it follows the file in order. A return of 0 means
// either end of file or a failure, which error() tells apart.
size_t DescriptorSource::read(char* dst, size_t n) {
    if (!error_.empty()) return 0;
    while (true) {
        const ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = system_text(errno);
            return 0;
        }
        offset_ += static_cast<uint64_t>(got);
        crc_ = crc32c_extend(crc_, std::string_view(dst, static_cast<size_t>(got)));
        return static_cast<size_t>(got);
    }
}

// Reads the rest of the file in 1 MiB chunks and drops them, so the CRC also covers bytes the
// decoder never consumed. A failed read ends the loop with crc_ covering only what was read, so
// the caller must check error().
uint32_t DescriptorSource::whole_file_crc() {
    std::string rest(1 << 20, '\0');
    while (read(rest.data(), rest.size()) > 0) {
    }
    return crc_;
}

// Loops over pread until `size` bytes are in or the file ends, and out is trimmed to what arrived.
// Example: asked for 4096 bytes from 0 of a file now 1000 bytes long, out holds 1000 bytes and no
// error is returned.
std::optional<std::string> read_range(int fd, uint64_t offset, uint64_t size, std::string& out) {
    out.resize(size);
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_text(errno);
        if (n == 0) break;  // the file is shorter now (a clean close cuts its reserve)
        done += static_cast<uint64_t>(n);
    }
    out.resize(done);
    return std::nullopt;
}

namespace {

// Where a scan's doubt begins: the damage, or the torn end; none when the
// log ends cleanly.
std::optional<uint64_t> doubtful_from(const LogScan& scan) {
    if (scan.damage) return scan.damage_offset;
    if (scan.torn_bytes > 0) return scan.end;
    return std::nullopt;
}

// Records are rebuilt from scratch on every scan, because their views point into read.bytes and go
// stale when it changes. A record whose view lies outside `log` was assembled by the scanner from
// fragments. Copying it into the deque keeps its view valid, since emplace_back on a deque never
// moves the existing elements.
void scan_journal(JournalRead& read) {
    read.records.clear();
    read.assembled.clear();
    const std::string_view log = read.bytes;
    read.scan = scan_log(log, [&](std::string_view record, uint64_t offset, std::string&) {
        if (record.data() < log.data() || record.data() >= log.data() + log.size())
            record = read.assembled.emplace_back(record);
        read.records.push_back({record, offset});
        return true;
    });
}

}  // namespace

std::optional<std::string> read_journal(int fd, uint64_t size, JournalRead& out) {
    if (auto err = read_range(fd, 0, size, out.bytes)) return err;
    scan_journal(out);
    // A writer copies its records in after the space they take exists, so
    // a record can be read half written; read what follows again until it
    // stops changing. Bytes before the doubt never change once written.
    constexpr int kRereads = 8;
    // At most 8 rereads 25 ms apart, so about 200 ms is spent waiting for a half-written record.
    constexpr auto kPause = std::chrono::milliseconds(25);
    std::string again;
    for (int i = 0; i < kRereads; ++i) {
        const auto from = doubtful_from(out.scan);
        if (!from) break;
        std::this_thread::sleep_for(kPause);
        // Rereads only from the doubt up to the length already held, so the buffer never grows
        // past the size it was first read to.
        if (auto err = read_range(fd, *from, out.bytes.size() - *from, again)) return err;
        if (again.size() == out.bytes.size() - *from &&
            std::string_view(out.bytes).substr(*from) == std::string_view(again))
            break;  // settled: what is doubtful is damage or a real torn tail
        // Keeps the stable prefix and splices in the fresh tail, then scans again because the old
        // record views pointed into the replaced bytes.
        out.bytes.resize(*from);
        out.bytes.append(again);
        scan_journal(out);
    }
    // A record that runs on past the end the file had when it was read was
    // not there yet: the writer grows the file for it, on a slow or busy
    // machine a while later, so a tail cut by the end of a file that a
    // writer is growing (by whole stretches) is given time to see the file
    // grow. (A file whose end a crash tore keeps its size until a recovery
    // cuts it.)
    if (!out.scan.damage && out.scan.torn_bytes > 0) {
        // The torn record must reach the end of what was read, and the size must be a whole number
        // of stretches, as a growing writer leaves it. Example: with size equal to 2 stretches,
        // scan.end 100 bytes short of the end and torn_bytes 100, the tail is cut by the end.
        const bool cut_by_end = out.scan.end + out.scan.torn_bytes >= out.bytes.size() &&
                                size % StretchesAhead::kStretch == 0;
        constexpr int kGrowthWaits = 80;  // two seconds
        // Growth is checked at least once even when the tail is not cut by the end. A file that
        // has already grown past `size` clears torn_bytes, so the cut record is left out and not
        // counted as torn. Otherwise the loop waits up to 80 pauses of 25 ms.
        for (int i = 0;; ++i) {
            struct stat st;
            if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > size) {
                out.scan.torn_bytes = 0;
                break;
            }
            if (!cut_by_end || i == kGrowthWaits) break;
            std::this_thread::sleep_for(kPause);
        }
    }
    return std::nullopt;
}

// realpath makes every later path absolute. A folder with no journal folder returns success with
// has_journal false and generation 0.
std::optional<std::string> FolderReader::open(const std::string& folder) {
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved)) return folder + ": " + system_text(errno);
    folder_ = resolved;
    struct stat st;
    if (::stat(folder_.c_str(), &st) != 0) return folder_ + ": " + system_text(errno);
    if (!S_ISDIR(st.st_mode)) return folder_ + ": not a folder";
    journal_folder_ = folder_ + "/" + kJournalFolder;
    // The journal folder's descriptor is kept in dir_, so later opens stay relative to the same
    // directory.
    dir_ = FileHandle(open_quietly(AT_FDCWD, journal_folder_.c_str(), O_DIRECTORY));
    if (!dir_) {
        if (errno == ENOENT) return std::nullopt;
        return journal_folder_ + ": " + system_text(errno);
    }
    has_journal_folder_ = true;
    // A checkpoint committed while the files are opened removes the older
    // generation's: start again from the newer one.
    constexpr int kAttempts = 20;
    // Each retry lists the folder and opens everything again, up to 20 times before giving up.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool retry = false;
        if (auto err = open_generation(dir_.fd(), retry)) return err;
        if (!retry) return std::nullopt;
    }
    return journal_folder_ + ": its checkpoints kept changing while it was read";
}

// Clears every field first, so a retry never mixes the files of two generations.
std::optional<std::string> FolderReader::open_generation(int dir_fd, bool& retry) {
    names_.clear();
    generation_ = 0;
    checkpoint_.clear();
    checkpoint_file_.reset();
    base_.reset();
    journal_.reset();
    journal_size_ = 0;
    loaded_.clear();
    {
        // fdopendir takes over the descriptor it is given and closedir closes it, so a dup keeps
        // dir_fd open. A dup shares its file offset with dir_fd, which is why rewinddir is needed
        // after an earlier attempt's listing.
        const int dup = ::dup(dir_fd);
        DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
        if (!dir) {
            const int err = errno;
            if (dup >= 0) ::close(dup);
            return journal_folder_ + ": " + system_text(err);
        }
        ::rewinddir(dir);
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names_.push_back(name);
        }
        ::closedir(dir);
        // Sorting fixes the order of names() and the order in which the loaded- files are opened.
        std::sort(names_.begin(), names_.end());
    }
    constexpr std::string_view prefix = "checkpoint-";
    for (const std::string& name : names_) {
        // Accepts "checkpoint-" followed by 1 to 19 digits, so stoull never overflows a uint64.
        // Example: "checkpoint-000042" counts as 42, and the highest number wins.
        if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 19) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        generation_ = std::max<uint64_t>(generation_, std::stoull(digits));
    }
    // Without any checkpoint nothing is opened, and rebuild_folder reads the snapshot files
    // instead.
    if (generation_ == 0) return std::nullopt;
    // A missing file gives an empty handle and no error. Every other open failure is reported with
    // its path.
    auto open_in = [&](const std::string& name, FileHandle& handle) -> std::optional<std::string> {
        handle = FileHandle(open_quietly(dir_fd, name.c_str()));
        if (handle || errno == ENOENT) return std::nullopt;
        return path_of(name) + ": " + system_text(errno);
    };
    FileHandle checkpoint;
    if (auto err = open_in(checkpoint_name(generation_), checkpoint)) return err;
    // The checkpoint was listed but is gone by the time of opening, so a newer generation replaced
    // it: list the folder again.
    if (!checkpoint) {
        retry = true;
        return std::nullopt;
    }
    // The base and the journal may both be absent, in which case their handles stay empty.
    if (auto err = open_in(base_name(generation_), base_)) return err;
    if (auto err = open_in(journal_name(generation_), journal_)) return err;
    // Each loaded- file is opened now, so its removal by a later checkpoint leaves this view able
    // to read it.
    for (const std::string& name : names_) {
        if (name.rfind("loaded-", 0) != 0) continue;
        FileHandle handle;
        if (auto err = open_in(name, handle)) return err;
        if (handle) loaded_.emplace(name, std::move(handle));
    }
    // Everything opened belongs to this generation only if it is still the
    // newest: its checkpoint is removed only after a newer one is whole.
    struct stat st;
    // The checkpoint is checked by name only after everything is opened. Had it been removed
    // meanwhile, some of the opened files could belong to a replaced generation.
    if (::fstatat(dir_fd, checkpoint_name(generation_).c_str(), &st, 0) != 0) {
        retry = true;
        return std::nullopt;
    }
    // The checkpoint is read in full through the descriptor, using the size that descriptor
    // reports.
    if (::fstat(checkpoint.fd(), &st) != 0) return path_of(checkpoint_name(generation_)) + ": " + system_text(errno);
    if (auto err = read_range(checkpoint.fd(), 0, static_cast<uint64_t>(st.st_size), checkpoint_))
        return path_of(checkpoint_name(generation_)) + ": " + *err;
    checkpoint_file_ = std::move(checkpoint);
    // journal_size_ is fixed here, and read_journal never reads past it.
    if (journal_) {
        if (::fstat(journal_.fd(), &st) != 0) return path_of(journal_name(generation_)) + ": " + system_text(errno);
        journal_size_ = static_cast<uint64_t>(st.st_size);
    }
    return std::nullopt;
}

// Opens a file on first request and caches the result, failures included. A name found missing
// once stays missing for this reader, and with no dir_ every handle is empty.
const FileHandle& FolderReader::loaded(const std::string& name) {
    auto it = loaded_.find(name);
    if (it == loaded_.end()) {
        FileHandle handle(dir_ ? open_quietly(dir_.fd(), name.c_str()) : -1);
        it = loaded_.emplace(name, std::move(handle)).first;
    }
    return it->second;
}

// Any read error on the descriptor discards the decoded slots and replaces the decoder's error.
// The CRC is computed only after a successful decode.
std::optional<ArenaSlots> decode_snapshot(int fd, SnapshotFormat format, std::string& error, uint32_t* crc) {
    DescriptorSource source(fd);
    std::optional<ArenaSlots> slots;
    if (source.error().empty())
        slots = format == SnapshotFormat::Binary ? decode_binary_snapshot(source, error, nullptr)
                                                 : decode_json_snapshot(source, error);
    if (slots && crc) *crc = source.whole_file_crc();
    if (!source.error().empty()) {
        error = source.error();
        slots.reset();
    }
    return slots;
}

namespace {

// A folder that was never opened in durable mode holds what its snapshot
// files hold, read as a load reads them: the binary file, else the JSON file.
std::optional<std::string> read_snapshot_files(const FolderReader& folder, GraphArena& arena) {
    // Journal files without a checkpoint are an error rather than a reason to fall back to the
    // snapshot files.
    for (const std::string& name : folder.names())
        if (name.rfind("journal-", 0) == 0) return folder.journal_folder() + " has journal files but no checkpoint";
    std::string errors;
    // The binary file is tried first and the first one that decodes wins. Both files' errors are
    // kept, joined by "; ".
    for (const auto& [name, format] : {std::pair{".kel_arena.bin", SnapshotFormat::Binary},
                                       std::pair{".kel_arena.json", SnapshotFormat::Json}}) {
        const std::string path = folder.folder() + "/" + name;
        FileHandle file(open_quietly(AT_FDCWD, path.c_str()));
        if (!file) {
            if (errno == ENOENT) continue;
            return path + ": " + system_text(errno);
        }
        std::string error;
        auto slots = decode_snapshot(file.fd(), format, error);
        if (slots) {
            arena.replace(std::move(slots->nodes), std::move(slots->edges));
            return std::nullopt;
        }
        errors += (errors.empty() ? "" : "; ") + path + ": " + error;
    }
    // Reached only when neither snapshot file exists.
    if (errors.empty()) return folder.folder() + " holds no journal and no snapshot files";
    return errors;
}

}  // namespace

std::optional<std::string> rebuild_folder(FolderReader& folder, GraphArena& arena, FolderState& state) {
    const uint64_t g = folder.generation();
    // Generation 0 means open found no checkpoint.
    if (g == 0) return read_snapshot_files(folder, arena);
    const std::string checkpoint_path = folder.path_of(checkpoint_name(g));
    CheckpointHeader header;
    CheckpointBody body;
    if (auto err = read_checkpoint_header(folder.checkpoint_bytes(), header, &body))
        return checkpoint_path + " is damaged: " + *err;
    // A base snapshot must be present, decode, and have the CRC its checkpoint recorded. Without a
    // base, the arena is left as it was passed in.
    if (header.base) {
        const std::string base_path = folder.path_of(base_name(g));
        if (!folder.base()) return base_path + " is missing";
        std::string error;
        uint32_t crc = 0;
        auto slots = decode_snapshot(folder.base().fd(), SnapshotFormat::Binary, error, &crc);
        if (!slots) return base_path + ": " + error;
        if (crc != header.base->crc) return base_path + " is not the snapshot its checkpoint follows";
        arena.replace(std::move(slots->nodes), std::move(slots->edges));
    }
    // The free order is applied only after the base, since it must fit the nodes that are already
    // in place.
    if (auto err = read_checkpoint_free_order(body, arena))
        return checkpoint_path + " does not fit its snapshot: " + *err;
    // A generation without a journal leaves every count in state at 0.
    if (!folder.journal()) return std::nullopt;

    const std::string journal_path = folder.path_of(journal_name(g));
    JournalRead read;
    if (auto err = read_journal(folder.journal().fd(), folder.journal_size(), read)) return journal_path + ": " + *err;
    // apply_change needs an index, so changes go into a scratch index and are thrown away.
    BM25Index scratch_index;  // the index's changes are read and dropped
    std::optional<IndexChangesAside> index_aside(std::in_place, scratch_index);
    auto load = [&](SnapshotFormat format, std::string_view name) -> std::optional<std::string> {
        const FileHandle& file = folder.loaded(std::string(name));
        if (!file) return folder.path_of(std::string(name)) + " is missing";
        std::string error;
        auto slots = decode_snapshot(file.fd(), format, error);
        if (!slots) return error;
        arena.replace(std::move(slots->nodes), std::move(slots->edges));
        return std::nullopt;
    };
    // LSNs run on from the checkpoint without gaps. Example: with last_lsn 41, the header's
    // first_lsn must be 42 and the effect records must be 42, 43 and so on.
    uint64_t next_lsn = header.last_lsn + 1;
    for (size_t i = 0; i < read.records.size(); ++i) {
        const JournalRecord& record = read.records[i];
        auto damaged = [&](const std::string& why) {
            return journal_path + " is damaged at byte " + std::to_string(record.offset) + ": " + why;
        };
        // The first record is always the journal header, which must name this generation, the
        // checkpoint's salt and the next LSN.
        if (i == 0) {
            JournalHeader jh;
            if (auto err = read_journal_header(record.bytes, jh)) return damaged(*err);
            if (jh.generation != g || jh.salt != header.salt || jh.first_lsn != next_lsn)
                return damaged("the journal does not follow the checkpoint beside it");
            // The header ends where the next record begins, or at the scan's end when the header
            // is the only record.
            state.header_end = i + 1 < read.records.size() ? read.records[i + 1].offset : read.scan.end;
            continue;
        }
        uint64_t lsn;
        std::string_view effect;
        if (!read_effect_record(record.bytes, lsn, effect)) return damaged("a record of unknown kind");
        if (lsn != next_lsn)
            return damaged("record " + std::to_string(lsn) + " where record " + std::to_string(next_lsn) + " belongs");
        if (auto err = apply_change(effect, arena, scratch_index, load, &*index_aside)) return damaged(*err);
        ++next_lsn;
        ++state.records;
    }
    // Damage found after the whole records is reported, because this reader never cuts the file. A
    // torn tail is not an error, and the records before it still count.
    if (read.scan.damage)
        return journal_path + " is damaged at byte " + std::to_string(read.scan.damage_offset) + ": " +
               *read.scan.damage;
    // Bytes without a single whole record mean the header itself is incomplete. An empty journal
    // (end 0) is accepted.
    if (read.records.empty() && read.scan.end > 0) return journal_path + " has no whole header";
    state.journal_end = read.scan.end;
    // header_end is 0 only when no record was read, and setting it to the end makes the bytes
    // counted since the checkpoint 0.
    if (state.header_end == 0) state.header_end = read.scan.end;
    return std::nullopt;
}

}  // namespace kel
