// A disk that loses what a power cut loses, behind the journal's file
// interface. What a flush covered is durable; what was written after it is
// pending, and a cut keeps the durable bytes and some first part of the
// pending ones (often none), torn at any byte, sometimes followed by zeros
// (space a file reserved ahead reads so). Cuts are noted, not made: the
// bytes only ever grow at the end, so a cut is where it ended, checked once
// writing is over.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_file.hpp"

namespace kel::testing {

class PowerCutDisk {
public:
    struct Cut {
        uint64_t kept = 0;          // bytes that survived
        uint64_t zeros = 0;         // zeros after them
        uint64_t acknowledged = 0;  // what the test's callers had been told was durable
        uint64_t synced_mark = 0;   // the mark of the last flush that completed
    };

    // `initial`: bytes already on stable storage (a journal's header).
    PowerCutDisk(std::string initial, uint64_t seed) : bytes_(std::move(initial)), durable_(bytes_.size()), rng_(seed) {}

    std::unique_ptr<JournalFile> file() { return std::make_unique<File>(*this); }

    // From now on, a cut is noted at one in `one_in` appends and flushes
    // (inside a flush: after it began, before it completed).
    void cut_at_random_points(unsigned one_in) {
        std::lock_guard lock(mutex_);
        cut_one_in_ = one_in;
    }
    // Read when a cut is noted: the newest record a caller was told is durable.
    void set_acknowledged(std::function<uint64_t()> read) {
        std::lock_guard lock(mutex_);
        acknowledged_ = std::move(read);
    }
    // Read as each flush begins; a cut notes the mark of the last flush that
    // completed, so a test learns what a flush must have covered.
    void set_sync_mark(std::function<uint64_t()> read) {
        std::lock_guard lock(mutex_);
        sync_mark_ = std::move(read);
    }
    void cut_now() {
        std::lock_guard lock(mutex_);
        note_cut();
    }

    // The next append writes at most `keep` of its bytes and fails, as does
    // every append after it.
    void fail_appends(uint64_t keep) {
        std::lock_guard lock(mutex_);
        append_keep_ = keep;
    }
    void fail_syncs() {
        std::lock_guard lock(mutex_);
        syncs_fail_ = true;
    }

    std::vector<Cut> cuts() const {
        std::lock_guard lock(mutex_);
        return cuts_;
    }
    // What the disk would hold after the cut.
    std::string after(const Cut& cut) const {
        std::lock_guard lock(mutex_);
        return bytes_.substr(0, cut.kept) + std::string(cut.zeros, '\0');
    }
    std::string written() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    uint64_t durable_size() const {
        std::lock_guard lock(mutex_);
        return durable_;
    }
    // Flushes begun (failed ones too), and completed.
    uint64_t sync_calls() const {
        std::lock_guard lock(mutex_);
        return sync_calls_;
    }
    uint64_t syncs() const {
        std::lock_guard lock(mutex_);
        return syncs_;
    }
    // Wait until `count` flushes have begun, or until the first `size`
    // bytes are durable; false after half a minute, so that a flush that
    // never comes fails a test instead of hanging it.
    bool wait_for_sync_calls(uint64_t count) const {
        return wait_until([&] { return sync_calls_ >= count; });
    }
    bool wait_for_durable(uint64_t size) const {
        return wait_until([&] { return durable_ >= size; });
    }

private:
    class File final : public JournalFile {
    public:
        explicit File(PowerCutDisk& disk) : disk_(disk) {}
        std::optional<std::string> append(std::string_view bytes) override { return disk_.append(bytes); }
        std::optional<std::string> sync() override { return disk_.sync(); }
        std::optional<std::string> cut(uint64_t size) override { return disk_.cut(size); }

    private:
        PowerCutDisk& disk_;
    };

    std::optional<std::string> append(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        if (append_keep_) {
            bytes_.append(bytes.substr(0, *append_keep_));
            append_keep_ = 0;
            return "no space left on the test disk";
        }
        bytes_.append(bytes);
        maybe_cut();
        return std::nullopt;
    }

    std::optional<std::string> sync() {
        uint64_t covered, mark;
        {
            std::lock_guard lock(mutex_);
            ++sync_calls_;
            changed_.notify_all();
            if (syncs_fail_) return "the test disk cannot flush";
            covered = bytes_.size();
            mark = sync_mark_ ? sync_mark_() : 0;
        }
        // A flush takes a while: appends, and cuts, come meanwhile.
        std::this_thread::yield();
        {
            std::lock_guard lock(mutex_);
            maybe_cut();
            durable_ = std::max(durable_, covered);
            synced_mark_ = std::max(synced_mark_, mark);
            ++syncs_;
            changed_.notify_all();
        }
        return std::nullopt;
    }

    std::optional<std::string> cut(uint64_t size) {
        std::lock_guard lock(mutex_);
        bytes_.resize(std::min<uint64_t>(bytes_.size(), size));
        durable_ = std::min<uint64_t>(durable_, bytes_.size());
        return std::nullopt;
    }

    template <class Done>
    bool wait_until(Done&& done) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), done);
    }

    void maybe_cut() {
        if (cut_one_in_ != 0 && rng_() % cut_one_in_ == 0) note_cut();
    }
    void note_cut() {
        Cut cut;
        cut.acknowledged = acknowledged_ ? acknowledged_() : 0;
        // Often nothing pending survives: the worst a cut can do.
        cut.kept = durable_ + (rng_() % 4 == 0 ? 0 : rng_() % (bytes_.size() - durable_ + 1));
        if (rng_() % 2) cut.zeros = bytes_.size() - cut.kept + rng_() % 9000;
        cut.synced_mark = synced_mark_;
        cuts_.push_back(cut);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string bytes_;
    uint64_t durable_;
    std::mt19937_64 rng_;
    unsigned cut_one_in_ = 0;
    std::function<uint64_t()> acknowledged_;
    std::function<uint64_t()> sync_mark_;
    uint64_t synced_mark_ = 0;
    std::vector<Cut> cuts_;
    std::optional<uint64_t> append_keep_;
    bool syncs_fail_ = false;
    uint64_t sync_calls_ = 0;
    uint64_t syncs_ = 0;
};

}  // namespace kel::testing
