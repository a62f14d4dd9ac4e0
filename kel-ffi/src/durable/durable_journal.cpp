#include "durable/durable_journal.hpp"

#include "durable/crash_points.hpp"
#include "durable/generation_replay.hpp"
#include "durable/injected_faults.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "journal/checkpoint_image.hpp"
#include "journal/checksummed_output.hpp"
#include "journal/log_reader.hpp"
#include "journal/log_writer.hpp"
#include "journal/mapped_journal_file.hpp"
#include "journal/prewritten_journal_file.hpp"
#include "json/json_text.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "records/text_index.hpp"
#include "snapshot/snapshot_binary.hpp"
#include "surface/commit_wait.hpp"

namespace kel {

struct DurableJournal::Session {
    JournalDirectory dir;
    SyncMode mode = SyncMode::Always;
    uint64_t generation = 0;
    std::unique_ptr<ChangeLog> change_log;
    std::shared_ptr<JournalWriter> writer;
    uint64_t next_pin = 0;
    std::set<std::string> pinned;    // links made for loads in progress
    std::set<std::string> recorded;  // loaded-* links the current journal names
    // Why the changes after a failure could not all be taken back, if so.
    std::optional<std::string> trouble;
};

// Hears whether the arena or its text index changed after a close: a
// journal closed in this process can go on from memory only if they did not.
class DurableJournal::ChangeWatch final : public ChangeRecorder {
public:
    bool changed = false;

    void node_inserted(NodeKey) override { changed = true; }
    void node_changed(NodeKey) override { changed = true; }
    void node_removed(NodeKey) override { changed = true; }
    void arena_replaced() override { changed = true; }
    void document_indexed(NodeKey, std::string_view) override { changed = true; }
    void document_indexed(std::string_view, std::string_view) override { changed = true; }
    void document_removed(std::string_view) override { changed = true; }
    void write_ends() override {}
};

namespace {

constexpr const char* kSnapshotBinary = ".kel_arena.bin";
constexpr const char* kSnapshotJson = ".kel_arena.json";

// The writer and record of this thread's last write, until it has waited;
// no writer when the write has nothing to wait for.
thread_local std::shared_ptr<JournalWriter> t_writer;
thread_local uint64_t t_lsn = 0;

bool commit_pending() {
    if (t_writer && t_writer->must_wait()) return true;
    t_writer.reset();
    return false;
}

std::optional<std::string> commit_wait_now() {
    std::shared_ptr<JournalWriter> writer = std::move(t_writer);
    if (!writer) return std::nullopt;
    auto failure = writer->wait_durable(t_lsn);
    // The call fails: whatever it changed goes before it says so.
    if (failure) DurableJournal::instance().take_back_unkept(*writer);
    return failure;
}

const CommitWait kCommitWait{commit_pending, commit_wait_now};

uint64_t new_salt() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

bool arena_is_empty(const GraphArena& arena, const BM25Index& index) {
    return arena.nodes.slot_count() == 1 && arena.edges.slot_count() == 1 && index.doc_count() == 0;
}

// A new, empty journal for `generation`, whole on disk before it is used.
std::optional<std::string> start_journal(JournalDirectory& dir, uint64_t generation, uint64_t salt,
                                         uint64_t first_lsn, int& fd, uint64_t& size) {
    std::string bytes;
    LogWriter(0).add_record(journal_header(generation, salt, first_lsn), bytes);
    const std::string name = journal_name(generation);
    if (auto err = dir.write_whole(name, [&](OutputBuffer& out) { out.append(bytes); })) return err;
    fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return system_text(errno);
    size = bytes.size();
    return std::nullopt;
}

// The journal file `fd` (`size` bytes of records) as the sync mode writes
// it: when every commit is flushed, by writes into space written ahead, so
// that a flush carries the records alone; otherwise through a mapping, so
// that an append costs no system call.
std::unique_ptr<JournalFile> journal_file_for(SyncMode mode, int fd, uint64_t size) {
    if (mode == SyncMode::Always) return with_injected_faults(std::make_unique<PrewrittenJournalFile>(fd, size));
    return with_injected_faults(std::make_unique<MappedJournalFile>(fd, size, mode == SyncMode::Batch));
}

double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

DurableJournal& DurableJournal::instance() {
    // Deliberately leaked, like the arena it follows.
    static auto* journal = new DurableJournal();
    return *journal;
}

Outcome<std::string> DurableJournal::open(SyncMode mode) {
    const auto started = std::chrono::steady_clock::now();
    // Lock order: arena, text index, then this journal's own state.
    auto arena = global_arena().write();
    auto index = global_bm25().write();
    std::lock_guard guard(mutex_);
    if (session_) return journal_error("the journal " + session_->dir.path() + " is already open in this process");
    arm_injected_faults();
    auto session = std::make_unique<Session>();
    session->mode = mode;
    if (auto err = session->dir.open(".")) return journal_error("cannot open the journal folder: " + *err);
    if (auto err = session->dir.lock()) return journal_error(*err);
    JournalDirectory& dir = session->dir;
    Recovery report;
    uint64_t salt = 0;
    uint64_t last_lsn = 0;
    int journal_fd = -1;
    uint64_t journal_size = 0;
    // Leaves the arena and index empty after a failed recovery.
    auto refuse = [&](const std::string& why) -> Outcome<std::string> {
        SlotMap<Node> no_nodes;
        SlotMap<Edge> no_edges;
        arena->replace(std::move(no_nodes), std::move(no_edges));
        *index = BM25Index();
        if (journal_fd >= 0) ::close(journal_fd);
        return journal_error(why);
    };

    std::vector<uint64_t> generations = dir.checkpoints();
    if (generations.empty()) {
        if (dir.has_journal_files())
            return journal_error("the journal " + dir.path() + " has journal files but no checkpoint");
        // A first open: the generation-1 base is the snapshot found here
        // (when nothing is in memory yet) or what is in memory. Files left
        // by an earlier first open that never committed go first.
        for (const std::string& name : dir.names())
            if (name != "LOCK") dir.remove(name);
        session->generation = 1;
        std::optional<CheckpointBase> base;
        // What was in memory before is kept when durable mode cannot start;
        // a snapshot loaded here is dropped again.
        const bool was_empty = arena_is_empty(*arena, *index);
        auto give_up = [&](const std::string& why) -> Outcome<std::string> {
            if (was_empty) return refuse(why);
            if (journal_fd >= 0) ::close(journal_fd);
            return journal_error(why);
        };
        if (was_empty) {
            // The snapshot found here is copied in, so that nothing done to
            // the file later can change what the journal rests on.
            uint32_t crc = 0;
            if (!dir.copy_in(kSnapshotBinary, base_name(1))) {
                if (load_into(*arena, dir.path_of(base_name(1)), SnapshotFormat::Binary, &crc)) {
                    dir.remove(base_name(1));
                } else {
                    report.snapshot_loaded = true;
                    base = CheckpointBase{*dir.size_of(base_name(1)), crc};
                }
            }
            if (!report.snapshot_loaded && ::access(kSnapshotJson, F_OK) == 0) {
                if (auto err = load_into(*arena, kSnapshotJson, SnapshotFormat::Json))
                    return give_up("the snapshot beside the journal does not load: " + *err);
                report.snapshot_loaded = true;
            }
        }
        if (!base && (arena->nodes.slot_count() > 1 || arena->edges.slot_count() > 1)) {
            uint32_t crc = 0;
            if (auto err = dir.write_whole(base_name(1), [&](OutputBuffer& out) {
                    ChecksummedOutput summed(out);
                    write_binary_snapshot(*arena, summed);
                    crc = summed.crc();
                }))
                return give_up("cannot write the journal's base snapshot: " + *err);
            base = CheckpointBase{*dir.size_of(base_name(1)), crc};
        }
        salt = new_salt();
        const CheckpointHeader header{1, salt, 0, base};
        if (auto err = dir.write_whole(checkpoint_name(1), [&](OutputBuffer& out) {
                write_checkpoint_image(header, *arena, *index, out);
            }))
            return give_up("cannot write the journal's checkpoint: " + *err);
        if (auto err = start_journal(dir, 1, salt, 1, journal_fd, journal_size))
            return give_up("cannot start the journal: " + *err);
    } else if (const uint64_t g = *std::max_element(generations.begin(), generations.end());
               !arena_is_empty(*arena, *index)) {
        // Memory is what the folder holds when this process closed its
        // journal and nothing changed since: a new checkpoint from memory
        // goes on from there. Anything else needs a recovery.
        const bool as_closed = closed_ && !watch_->changed && closed_->path == dir.path() &&
                               closed_->generation == g && dir.size_of(journal_name(g)) == closed_->journal_size;
        if (!as_closed)
            return journal_error("the journal " + dir.path() +
                                 " has changes to recover, and recovery needs an empty arena: open the journal "
                                 "before anything is written or loaded");
        session->generation = g + 1;
        last_lsn = closed_->last_lsn;
        salt = new_salt();
        std::optional<CheckpointBase> base;
        if (arena->nodes.slot_count() > 1 || arena->edges.slot_count() > 1) {
            uint32_t crc = 0;
            if (auto err = dir.write_whole(base_name(g + 1), [&](OutputBuffer& out) {
                    ChecksummedOutput summed(out);
                    write_binary_snapshot(*arena, summed);
                    crc = summed.crc();
                }))
                return journal_error("cannot write the journal's base snapshot: " + *err);
            base = CheckpointBase{*dir.size_of(base_name(g + 1)), crc};
        }
        const CheckpointHeader header{g + 1, salt, last_lsn, base};
        if (auto err = dir.write_whole(checkpoint_name(g + 1), [&](OutputBuffer& out) {
                write_checkpoint_image(header, *arena, *index, out);
            }))
            return journal_error("cannot write the journal's checkpoint: " + *err);
        if (auto err = start_journal(dir, g + 1, salt, last_lsn + 1, journal_fd, journal_size))
            return journal_error("cannot start the journal: " + *err);
    } else {
        session->generation = g;
        Replayed replayed;
        if (auto err = replay_generation(dir, g, *arena, *index, session->recorded, replayed)) return refuse(*err);
        report.snapshot_loaded = replayed.snapshot_loaded;
        report.records = replayed.records;
        salt = replayed.salt;
        last_lsn = replayed.last_lsn;
        const std::string name = journal_name(g);
        if (!replayed.has_journal) {
            // The checkpoint was committed just before its journal began.
            if (auto err = start_journal(dir, g, salt, last_lsn + 1, journal_fd, journal_size))
                return refuse("cannot start the journal: " + *err);
        } else {
            const LogScan& scan = replayed.scan;
            journal_fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CLOEXEC);
            if (journal_fd < 0) return refuse("cannot open " + dir.path_of(name) + ": " + system_text(errno));
            if (scan.torn_bytes > 0) {
                if (::ftruncate(journal_fd, static_cast<off_t>(scan.end)) != 0 || ::fsync(journal_fd) != 0)
                    return refuse("cannot cut the torn end of " + dir.path_of(name) + ": " + system_text(errno));
                report.torn_bytes = scan.torn_bytes;
            }
            journal_size = scan.end;
        }
    }
    // Whatever belongs to no current generation goes: older generations,
    // a newer checkpoint's unfinished files, loads no record names.
    const uint64_t g = session->generation;
    for (const std::string& name : dir.names()) {
        const bool current = name == "LOCK" || name == checkpoint_name(g) || name == base_name(g) ||
                             name == journal_name(g) || session->recorded.count(name) > 0;
        if (!current) dir.remove(name);
    }

    session->change_log = std::make_unique<ChangeLog>(
        *arena,
        [s = session.get()](std::string_view effect) {
            if (s->change_log->fault()) {
                s->writer->fail_unlogged("journal write failed: " + *s->change_log->fault());
                t_lsn = JournalWriter::kNeverDurable;
            } else {
                t_lsn = s->writer->append(effect);
            }
            // Only a call that waits needs the writer kept (a count taken and
            // dropped on every write otherwise).
            if (s->writer->must_wait()) t_writer = s->writer;
        },
        [s = session.get()] { return s->writer->refusal(); });
    session->writer = std::make_shared<JournalWriter>(journal_file_for(mode, journal_fd, journal_size), journal_size,
                                                      last_lsn, mode);
    arena->set_recorder(session->change_log.get());
    index->set_recorder(session->change_log.get());
    session_ = std::move(session);
    closed_.reset();
    watch_.reset();
    active_durable_log.store(this);
    commit_wait.store(&kCommitWait);

    JsonWriter w;
    w.begin_object()
        .key("checkpoint")
        .unsigned_integer(g)
        .key("directory")
        .string(session_->dir.path())
        .key("elapsed_ms")
        .f64(millis_since(started))
        .key("records_replayed")
        .unsigned_integer(report.records)
        .key("snapshot_loaded")
        .boolean(report.snapshot_loaded)
        .key("status")
        .string("success")
        .key("sync")
        .string(sync_mode_name(mode))
        .key("torn_tail_bytes")
        .unsigned_integer(report.torn_bytes)
        .end_object();
    return w.take();
}

Outcome<std::string> DurableJournal::close() {
    auto arena = global_arena().write_regardless();  // a failed journal closes too
    auto index = global_bm25().write();
    std::lock_guard guard(mutex_);
    if (!session_) return message_result("The journal was not open", "success");
    Session& s = *session_;
    auto failure = s.writer->flush();
    // A failing call may not have taken its changes back yet: done here.
    if (failure && s.writer->has_unkept_changes()) restore_kept(*arena, *index);
    // A failure a caller was told of is not told again, unless its changes
    // could not all be taken back.
    const bool tell = failure && (!s.writer->failure_reported() || s.trouble);
    if (failure && s.trouble) failure = *failure + "; " + *s.trouble;
    // Unless something is amiss, memory now is what the folder holds.
    std::optional<Closed> closed;
    if (!s.trouble && !s.writer->has_unkept_changes()) {
        const JournalWriter::Kept kept = s.writer->kept();
        closed = Closed{s.dir.path(), s.generation, kept.end, kept.lsn};
    }
    for (const std::string& name : s.pinned) s.dir.remove(name);
    active_durable_log.store(nullptr);
    commit_wait.store(nullptr);
    session_.reset();
    closed_ = std::move(closed);
    if (closed_) {
        watch_ = std::make_unique<ChangeWatch>();
        arena->set_recorder(watch_.get());
        index->set_recorder(watch_.get());
    } else {
        arena->set_recorder(nullptr);
        index->set_recorder(nullptr);
        watch_.reset();
    }
    if (tell) return journal_error("the journal closed after a failure: " + *failure);
    return message_result("Journal closed", "success");
}

void DurableJournal::take_back_unkept(const JournalWriter& writer) noexcept {
    try {
        auto arena = global_arena().write_regardless();
        auto index = global_bm25().write();
        std::lock_guard guard(mutex_);
        // Another failing call may have done it, or a close.
        if (!session_ || session_->writer.get() != &writer || !writer.has_unkept_changes()) return;
        restore_kept(*arena, *index);
    } catch (...) {
        // A poisoned lock: the engine is unusable already, and says so.
    }
}

void DurableJournal::restore_kept(GraphArena& arena, BM25Index& index) {
    Session& s = *session_;
    const JournalWriter::Kept kept = s.writer->kept();
    // The file is cut back first, so that a restart finds what memory shows.
    if (auto err = s.writer->drop_unkept()) s.trouble = "cannot cut the journal back to its last kept record: " + *err;
    std::optional<std::string> err;
    try {
        GraphArena kept_arena;
        BM25Index kept_index;
        std::set<std::string> recorded;
        Replayed replayed;
        err = replay_generation(s.dir, s.generation, kept_arena, kept_index, recorded, replayed, kept.lsn);
        if (!err && replayed.last_lsn != kept.lsn)
            err = "the journal reads back to record " + std::to_string(replayed.last_lsn) + ", not " +
                  std::to_string(kept.lsn);
        if (!err) {
            // Not a change to journal: the journal already holds it.
            arena.set_recorder(nullptr);
            arena.replace(std::move(kept_arena.nodes), std::move(kept_arena.edges));
            index = std::move(kept_index);
            for (const std::string& link : s.recorded)
                if (!recorded.count(link)) s.dir.remove(link);
            s.recorded = std::move(recorded);
            s.change_log->clear_fault();
        }
    } catch (const std::bad_alloc&) {
        err = "memory allocation failed";
    } catch (const std::exception& e) {
        err = e.what();
    }
    arena.set_recorder(s.change_log.get());
    index.set_recorder(s.change_log.get());
    if (err) s.trouble = "its changes since could not be taken back: " + *err;
}

std::optional<std::string> DurableJournal::write_refusal() {
    std::lock_guard guard(mutex_);
    return session_ ? session_->writer->refusal() : std::nullopt;
}

std::string DurableJournal::status() const {
    std::lock_guard guard(mutex_);
    JsonWriter w;
    w.begin_object();
    if (!session_) {
        w.key("open").boolean(false).end_object();
        return w.take();
    }
    const JournalWriter::Status s = session_->writer->status();
    w.key("bytes_since_checkpoint").unsigned_integer(s.bytes).key("checkpoint").unsigned_integer(session_->generation);
    w.key("failure");
    if (s.failure) {
        w.string(session_->trouble ? *s.failure + "; " + *session_->trouble : *s.failure);
    } else {
        w.null();
    }
    w.key("last_sync_ms");
    if (s.last_sync_ms) {
        w.integer(*s.last_sync_ms);
    } else {
        w.null();
    }
    w.key("open").boolean(true).key("path").string(session_->dir.path_of(journal_name(session_->generation)));
    w.key("records_since_checkpoint").unsigned_integer(s.records).key("sync").string(sync_mode_name(session_->mode));
    w.end_object();
    return w.take();
}

std::optional<std::string> DurableJournal::pin_for_load(const std::string& name, std::string& path) {
    std::lock_guard guard(mutex_);
    path = name;
    if (!session_) return std::nullopt;
    if (::access(name.c_str(), F_OK) != 0) return std::nullopt;  // the load reports it missing
    const std::string extension = name.size() >= 5 && name.substr(name.size() - 5) == ".json" ? ".json" : ".bin";
    std::string link;
    std::optional<std::string> err;
    do {  // a name no record of this or an earlier session uses
        link = "loaded-" + std::to_string(++session_->next_pin) + extension;
        err = session_->dir.copy_in(name, link);
    } while (err && *err == system_text(EEXIST));
    if (!err) err = session_->dir.sync();
    if (err) {
        session_->dir.remove(link);
        return err;
    }
    session_->pinned.insert(link);
    path = session_->dir.path_of(link);
    return std::nullopt;
}

void DurableJournal::replacing_from(const std::string& pinned, SnapshotFormat format) {
    std::lock_guard guard(mutex_);
    if (!session_) return;
    const std::string prefix = session_->dir.path() + "/";
    if (pinned.rfind(prefix, 0) != 0) return;  // not pinned: the change log reports it
    const std::string link = pinned.substr(prefix.size());
    session_->pinned.erase(link);
    session_->recorded.insert(link);
    session_->change_log->set_replacement_source(format, link);
}

void DurableJournal::unpin(const std::string& pinned) {
    std::lock_guard guard(mutex_);
    if (!session_) return;
    const std::string prefix = session_->dir.path() + "/";
    if (pinned.rfind(prefix, 0) != 0) return;
    const std::string link = pinned.substr(prefix.size());
    if (session_->pinned.erase(link)) session_->dir.remove(link);
}

std::optional<std::string> DurableJournal::checkpoint(const GraphArena& arena, const std::string& binary_name,
                                                      uint32_t binary_crc) {
    auto index = global_bm25().read();
    std::lock_guard guard(mutex_);
    if (!session_) return std::nullopt;
    Session& s = *session_;
    JournalDirectory& dir = s.dir;
    // The arena may hold changes the failed journal takes back.
    if (auto why = s.writer->refusal()) return *why;
    const uint64_t g = s.generation + 1;
    crash_point("checkpoint:snapshot-written");
    if (auto err = dir.link_in(binary_name, base_name(g))) return "cannot keep the snapshot for the journal: " + *err;
    if (auto err = dir.sync()) return *err;
    crash_point("checkpoint:base-linked");
    const uint64_t salt = new_salt();
    const uint64_t last_lsn = s.writer->status().last_lsn;
    const auto base_size = dir.size_of(base_name(g));
    if (!base_size) return "cannot keep the snapshot for the journal: " + system_text(errno);
    const CheckpointHeader header{g, salt, last_lsn, CheckpointBase{*base_size, binary_crc}};
    if (auto err = dir.write_whole(checkpoint_name(g),
                                   [&](OutputBuffer& out) { write_checkpoint_image(header, arena, *index, out); }))
        return "cannot write the checkpoint: " + *err;
    // Committed: from here on a restart begins at generation g.
    crash_point("checkpoint:committed");
    int fd = -1;
    uint64_t size = 0;
    if (auto err = start_journal(dir, g, salt, last_lsn + 1, fd, size)) {
        s.writer->fail("cannot start the journal after a checkpoint: " + *err);
        return "cannot start the journal: " + *err;
    }
    crash_point("checkpoint:journal-started");
    s.writer->continue_in(journal_file_for(s.writer->mode(), fd, size), size);
    const uint64_t old = s.generation;
    s.generation = g;
    dir.remove(journal_name(old));
    crash_point("checkpoint:old-journal-removed");
    dir.remove(checkpoint_name(old));
    dir.remove(base_name(old));
    for (const std::string& link : s.recorded) dir.remove(link);
    s.recorded.clear();
    crash_point("checkpoint:done");
    return std::nullopt;
}

}  // namespace kel
