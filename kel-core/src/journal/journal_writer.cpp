#include "journal/journal_writer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

#include "store/little_endian.hpp"

namespace kel {
namespace {

constexpr std::string_view kHeaderMagic = "KELJRNL1";

int64_t wall_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

template <int N>
uint64_t get(std::string_view s, size_t at) {
    return load_little_endian<N>(s.data() + at);
}

}  // namespace

std::string_view sync_mode_name(SyncMode mode) {
    switch (mode) {
        case SyncMode::Always:
            return "always";
        case SyncMode::Batch:
            return "batch";
        case SyncMode::Off:
            return "off";
    }
    return "off";
}

std::optional<SyncMode> sync_mode_from_name(std::string_view name) {
    for (SyncMode m : {SyncMode::Always, SyncMode::Batch, SyncMode::Off})
        if (sync_mode_name(m) == name) return m;
    return std::nullopt;
}

JournalWriter::JournalWriter(std::unique_ptr<JournalFile> file, uint64_t file_size, uint64_t last_lsn,
                             SyncMode mode)
    : mode_(mode),
      file_(std::move(file)),
      framing_(file_size),
      last_lsn_(last_lsn),
      written_lsn_(last_lsn),
      durable_lsn_(last_lsn),
      written_end_(file_size),
      durable_end_(file_size) {
    if (mode_ == SyncMode::Batch) batch_thread_ = std::thread([this] { batch_loop(); });
}

JournalWriter::~JournalWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (batch_thread_.joinable()) batch_thread_.join();
}

uint64_t JournalWriter::append(std::string_view effect) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (failure_) {
            unkept_changes_ = true;
            return kNeverDurable;
        }
        const uint64_t lsn = last_lsn_ + 1;
        // The record: its kind and number, then the effect.
        char head[9];
        head[0] = static_cast<char>(RecordKind::Effect);
        store_little_endian<8>(head + 1, lsn);
        if (mode_ == SyncMode::Always) {
            framing_.add_record(std::string_view(head, sizeof head), effect,
                                [&](std::string_view piece) { queued_.append(piece); });
        } else {
            // Framed straight into the file where it is written in place.
            const size_t framed = framing_.framed_size(sizeof head + effect.size());
            std::optional<std::string> err;
            if (char* to = file_->room(framed, err)) {
                framing_.add_record(std::string_view(head, sizeof head), effect, [&](std::string_view piece) {
                    std::memcpy(to, piece.data(), piece.size());
                    to += piece.size();
                });
                file_->added(framed);
            } else if (!err) {
                record_.clear();
                framing_.add_record(std::string_view(head, sizeof head), effect,
                                    [&](std::string_view piece) { record_.append(piece); });
                err = file_->append(record_);
            }
            if (err) {
                failure_ = "journal write failed: " + *err;
                failed_flag_.store(true, std::memory_order_release);
                unkept_changes_ = true;
                return lsn;
            }
            written_lsn_ = lsn;
            written_end_ += framed;
            bytes_ += framed;
        }
        last_lsn_ = lsn;
        ++records_;
        return lsn;
    } catch (...) {
        fail_unlogged("journal write failed: memory allocation failed");
        return kNeverDurable;
    }
}

void JournalWriter::fail(std::string why) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(why);
    failed_flag_.store(true, std::memory_order_release);
    changed_.notify_all();
}

void JournalWriter::fail_unlogged(std::string why) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(why);
    unkept_changes_ = true;
    failed_flag_.store(true, std::memory_order_release);
    changed_.notify_all();
}

void JournalWriter::flush_queued(std::unique_lock<std::mutex>& lock) {
    flushing_ = true;
    std::string bytes;
    bytes.swap(queued_);
    const uint64_t upto = last_lsn_;
    // Appends of the other modes go on meanwhile: the flush covers what
    // was written when it began.
    const uint64_t upto_end = written_end_ + bytes.size();
    const bool needs_sync = durable_lsn_ < upto;
    lock.unlock();
    std::optional<std::string> err;
    if (!bytes.empty()) err = file_->append(bytes);
    const bool appended = !err;
    if (!err && needs_sync) err = file_->sync();
    lock.lock();
    flushing_ = false;
    if (appended && !bytes.empty()) {
        bytes_ += bytes.size();
        written_end_ += bytes.size();
        if (upto > written_lsn_) written_lsn_ = upto;
    }
    if (err) {
        if (!failure_) failure_ = "journal write failed: " + *err;
        failed_flag_.store(true, std::memory_order_release);
    } else {
        if (upto > durable_lsn_) durable_lsn_ = upto;
        if (upto_end > durable_end_) durable_end_ = upto_end;
        last_sync_ms_ = wall_clock_ms();
    }
    changed_.notify_all();
}

std::optional<std::string> JournalWriter::wait_durable(uint64_t lsn) {
    std::unique_lock lock(mutex_);
    // A failure counts for the records not kept before it: in always mode
    // those no flush had covered, otherwise those not written.
    if (mode_ == SyncMode::Always) {
        // Whoever finds no flush running flushes everything queued, its own
        // record and those of the writers that queued theirs meanwhile.
        while (durable_lsn_ < lsn && !failure_) {
            if (flushing_) {
                changed_.wait(lock);
                continue;
            }
            flush_queued(lock);
        }
    }
    if ((mode_ == SyncMode::Always ? durable_lsn_ : written_lsn_) >= lsn) return std::nullopt;
    failure_reported_ = true;
    return failure_;
}

void JournalWriter::continue_in(std::unique_ptr<JournalFile> file, uint64_t file_size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !flushing_; });
    file_ = std::move(file);
    framing_ = LogWriter(file_size);
    queued_.clear();
    written_lsn_ = durable_lsn_ = last_lsn_;
    written_end_ = durable_end_ = file_size;
    unkept_changes_ = false;
    records_ = bytes_ = 0;
    last_sync_ms_ = wall_clock_ms();
    changed_.notify_all();
}

std::optional<std::string> JournalWriter::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !flushing_; });
    if (!failure_ && durable_lsn_ < last_lsn_) flush_queued(lock);
    return failure_;
}

std::optional<std::string> JournalWriter::refusal() {
    if (!failed_flag_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    failure_reported_ = true;
    return failure_;
}

bool JournalWriter::failure_reported() const {
    std::lock_guard lock(mutex_);
    return failure_reported_;
}

JournalWriter::Kept JournalWriter::kept() const {
    std::lock_guard lock(mutex_);
    if (mode_ == SyncMode::Always) return {durable_lsn_, durable_end_};
    return {written_lsn_, written_end_};
}

bool JournalWriter::has_unkept_changes() const {
    std::lock_guard lock(mutex_);
    const uint64_t kept_lsn = mode_ == SyncMode::Always ? durable_lsn_ : written_lsn_;
    return unkept_changes_ || last_lsn_ > kept_lsn;
}

std::optional<std::string> JournalWriter::drop_unkept() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !flushing_; });
    const Kept k = mode_ == SyncMode::Always ? Kept{durable_lsn_, durable_end_} : Kept{written_lsn_, written_end_};
    auto err = file_->cut(k.end);
    records_ -= last_lsn_ - k.lsn;
    bytes_ -= written_end_ - k.end;
    queued_.clear();
    last_lsn_ = written_lsn_ = k.lsn;
    durable_lsn_ = std::min(durable_lsn_, k.lsn);
    written_end_ = k.end;
    durable_end_ = std::min(durable_end_, k.end);
    unkept_changes_ = false;
    return err;
}

JournalWriter::Status JournalWriter::status() const {
    std::lock_guard lock(mutex_);
    return {records_, bytes_ + queued_.size(), last_sync_ms_, last_lsn_, failure_};
}

void JournalWriter::batch_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(kBatchIntervalMs), [&] { return stopping_; });
        if (stopping_) break;
        if (!failure_ && !flushing_ && durable_lsn_ < written_lsn_) flush_queued(lock);
    }
}

std::string journal_header(uint64_t generation, uint64_t salt, uint64_t first_lsn) {
    std::string record(1, static_cast<char>(RecordKind::Header));
    record.append(kHeaderMagic);
    append_little_endian<4>(record, kJournalFormatVersion);
    append_little_endian<8>(record, generation);
    append_little_endian<8>(record, salt);
    append_little_endian<8>(record, first_lsn);
    return record;
}

std::optional<std::string> read_journal_header(std::string_view record, JournalHeader& header) {
    if (record.size() != 1 + kHeaderMagic.size() + 4 + 8 + 8 + 8 || record[0] != static_cast<char>(RecordKind::Header) ||
        record.substr(1, kHeaderMagic.size()) != kHeaderMagic)
        return std::string("the journal does not begin with a journal header");
    const size_t at = 1 + kHeaderMagic.size();
    const uint64_t version = get<4>(record, at);
    if (version != kJournalFormatVersion)
        return "journal format version " + std::to_string(version) + ", this module reads version " +
               std::to_string(kJournalFormatVersion);
    header.generation = get<8>(record, at + 4);
    header.salt = get<8>(record, at + 12);
    header.first_lsn = get<8>(record, at + 20);
    return std::nullopt;
}

bool read_effect_record(std::string_view record, uint64_t& lsn, std::string_view& effect) {
    if (record.size() < 9 || record[0] != static_cast<char>(RecordKind::Effect)) return false;
    lsn = get<8>(record, 1);
    effect = record.substr(9);
    return true;
}

}  // namespace kel
