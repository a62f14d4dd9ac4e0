// The one small interface every byte of the journal goes through, so that a
// test can stand in for the disk (and lose what a power cut would lose), and
// its implementation on a file descriptor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kel {

class JournalFile {
public:
    virtual ~JournalFile() = default;
    // Writes `bytes` after what was written before. When it returns, the
    // bytes survive the process (not yet a power cut). Returns the error.
    virtual std::optional<std::string> append(std::string_view bytes) = 0;
    // Puts everything written so far on stable storage. Returns the error.
    virtual std::optional<std::string> sync() = 0;
};

// A file written through a shared memory mapping: an append is a copy into
// the page cache, which outlives the process, with no system call. Space is
// reserved ahead in stretches (so a full disk is an error from the
// reservation, never a fault on a page), which leaves zeros after the last
// record until the file is closed and cut to its length; readers take a
// stretch of zeros at the end for the end. Flushing the file flushes its
// mapped pages too.
//
// Reserving a stretch and making its pages present costs the kernel a
// microsecond or so a page, as much as the appends that fill it: a helper
// thread of the file does it while the appends fill the stretch before, so
// that an append waits for it only when it has caught up. The file is
// mapped over a window of address space larger than itself (mapping past
// the end is allowed, touching it is not), so that the mapping stays put
// while the helper grows the file under it; only an append that outgrows
// the window moves it, with the helper idle.
//
// When the file is not flushed while it is written, a stretch's pages are
// made writable, so that appends take no faults. When it is flushed every so
// often, a flush would write every page made writable (all zeros ahead of
// the records) and make each read-only again, so that appends would fault on
// them anyway: they are made present for reading only, and each page becomes
// writable when an append first writes it.
class MappedJournalFile final : public JournalFile {
public:
    static constexpr uint64_t kDefaultWindow = uint64_t{4} << 30;

    // `fd` is open for reading and writing and holds `size` bytes of
    // records; `flushed` tells whether sync() is called while it grows;
    // `window`: the address space mapped to begin with.
    MappedJournalFile(int fd, uint64_t size, bool flushed, uint64_t window = kDefaultWindow);
    ~MappedJournalFile() override;
    MappedJournalFile(const MappedJournalFile&) = delete;
    MappedJournalFile& operator=(const MappedJournalFile&) = delete;

    std::optional<std::string> append(std::string_view bytes) override;
    std::optional<std::string> sync() override;

private:
    // Reserves and makes present [from, to) of the file; the error if not.
    std::optional<std::string> prepare(uint64_t from, uint64_t to);
    // Makes the file hold at least `needed` bytes now, as the appending
    // thread, once the helper is idle.
    std::optional<std::string> reserve_now(uint64_t needed);
    void helper_loop();

    int fd_;
    uint64_t size_;  // of records; only appends (one at a time) use it
    const bool flushed_;
    char* map_ = nullptr;  // moved only by reserve_now, with the helper idle
    uint64_t window_ = 0;
    // Bytes reserved and present; only the helper and reserve_now (with the
    // helper idle) raise it.
    std::atomic<uint64_t> capacity_;
    uint64_t asked_at_ = UINT64_MAX;  // the capacity the helper was last asked to grow

    std::mutex mutex_;
    std::condition_variable changed_;
    bool wanted_ = false;  // the next stretch is asked for
    bool busy_ = false;    // the helper is preparing it
    bool stopping_ = false;
    std::thread helper_;
};

}  // namespace kel
