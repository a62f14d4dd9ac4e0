// Appends records to the journal and makes them durable as the sync mode
// promises:
// - always: a record is on stable storage before its call returns. Records
//   are queued in memory under the arena's write lock; a caller then waits,
//   without any engine lock, until one flush covers its record. The first
//   waiter writes and flushes everything queued, so threads writing at once
//   share one flush (group commit).
// - batch: a record is written before its call returns (a killed process
//   loses nothing), and a thread of the writer flushes every 50 ms.
// - off: written before the call returns, flushed when the system chooses.
//
// A failure (a write or a flush refused) ends the journal: nothing more is
// written, and the records after the last one whose call is told it
// succeeded (flushed, in always mode; written, otherwise) are not kept.
// kept() says where that is, so that the file can be cut back to it and
// the changes after it taken back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "journal/journal_file.hpp"
#include "journal/log_writer.hpp"

namespace kel {

enum class SyncMode { Always, Batch, Off };

std::string_view sync_mode_name(SyncMode mode);
std::optional<SyncMode> sync_mode_from_name(std::string_view name);

// Record kinds: the first record of every journal file is its header.
enum class RecordKind : uint8_t { Header = 1, Effect = 2 };

class JournalWriter {
public:
    static constexpr int kBatchIntervalMs = 50;

    // `file` holds `file_size` bytes, the last record being `last_lsn`.
    JournalWriter(std::unique_ptr<JournalFile> file, uint64_t file_size, uint64_t last_lsn, SyncMode mode);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // A record number no wait ever sees durable: what a change that could
    // not be logged waits for, so that its call reports the failure.
    static constexpr uint64_t kNeverDurable = UINT64_MAX;

    // Appends one effect as the next record and returns its number. Called
    // with the arena's write lock held, which orders the records. After a
    // failure nothing more is written (failure() tells why).
    uint64_t append(std::string_view effect) noexcept;
    // Marks the journal as no longer following the arena.
    void fail(std::string why);
    // A change was made that could not be described: fails the journal and
    // counts the change as one not kept.
    void fail_unlogged(std::string why);
    // Whether a caller of append must wait (always mode, or a failure).
    bool must_wait() const { return mode_ == SyncMode::Always || failed_flag_.load(std::memory_order_acquire); }
    // Returns once record `lsn` is as durable as the mode promises, or the
    // failure that means it never will be.
    std::optional<std::string> wait_durable(uint64_t lsn);

    // A checkpoint has made every record so far durable: continue in
    // `file` (`file_size` bytes, ending in its header). Called with the
    // arena's lock held, so that nothing is appended meanwhile.
    void continue_in(std::unique_ptr<JournalFile> file, uint64_t file_size);
    // Writes and flushes everything queued (a clean close).
    std::optional<std::string> flush();

    // The failure, once there is one, noted as told to a caller: a write is
    // then refused before it changes anything.
    std::optional<std::string> refusal();
    // Whether a caller was told of the failure (a refusal, or a failed wait).
    bool failure_reported() const;

    // The last record kept, and the file's length after it.
    struct Kept {
        uint64_t lsn = 0;
        uint64_t end = 0;
    };
    Kept kept() const;
    // Whether changes were made after the failure or after kept(): they
    // must be taken back.
    bool has_unkept_changes() const;
    // After a failure: cuts the file back to kept() (with nothing appended
    // any more, for good) and forgets every record after it. Returns why
    // the file could not be cut.
    std::optional<std::string> drop_unkept();

    struct Status {
        uint64_t records = 0;  // since the last checkpoint
        uint64_t bytes = 0;    // of those records, framed
        std::optional<int64_t> last_sync_ms;
        uint64_t last_lsn = 0;
        std::optional<std::string> failure;
    };
    Status status() const;
    SyncMode mode() const { return mode_; }

private:
    // Writes and flushes what is queued, as the one flushing thread; the
    // lock is let go meanwhile.
    void flush_queued(std::unique_lock<std::mutex>& lock);
    void batch_loop();

    const SyncMode mode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<JournalFile> file_;
    LogWriter framing_;
    std::string queued_;       // framed, not yet written (always mode)
    std::string record_;       // the record being written (batch and off), unless in place
    uint64_t last_lsn_;        // appended
    uint64_t written_lsn_;     // handed to the file
    uint64_t durable_lsn_;     // flushed
    uint64_t written_end_;     // the file's length after written_lsn_
    uint64_t durable_end_;     // and after durable_lsn_
    bool unkept_changes_ = false;  // a change made that no record holds
    bool failure_reported_ = false;
    bool flushing_ = false;
    std::optional<std::string> failure_;
    std::atomic<bool> failed_flag_{false};
    uint64_t records_ = 0;
    uint64_t bytes_ = 0;
    std::optional<int64_t> last_sync_ms_;
    bool stopping_ = false;
    std::thread batch_thread_;
};

// The header record that starts every journal file.
std::string journal_header(uint64_t generation, uint64_t salt, uint64_t first_lsn);
struct JournalHeader {
    uint64_t generation = 0;
    uint64_t salt = 0;
    uint64_t first_lsn = 0;
};
std::optional<std::string> read_journal_header(std::string_view record, JournalHeader& header);
inline constexpr uint32_t kJournalFormatVersion = 1;

// An effect record's number and effect; false if it is not one.
bool read_effect_record(std::string_view record, uint64_t& lsn, std::string_view& effect);

}  // namespace kel
