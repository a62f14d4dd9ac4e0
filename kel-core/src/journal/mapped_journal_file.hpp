// A journal file written through a shared memory mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal_file.hpp"
#include "journal/stretches_ahead.hpp"

namespace kel {

// A file written through a shared memory mapping: an append is a copy into
// the page cache, which outlives the process, with no system call. Space is
// reserved ahead in stretches (so a full disk is an error from the
// reservation, never a fault on a page), which leaves zeros after the last
// record until the file is closed and cut to its length; readers take a
// stretch of zeros at the end for the end. Flushing the file flushes its
// mapped pages too.
//
// Reserving a stretch and making its pages present costs the kernel a
// microsecond or so a page: it is done a stretch ahead (StretchesAhead). The
// file is mapped over a window of address space larger than itself (mapping
// past the end is allowed, touching it is not), so that the mapping stays
// put while the helper grows the file under it; only an append that
// outgrows the window moves it, with the helper idle.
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
    std::optional<std::string> cut(uint64_t size) override;
    char* room(size_t n, std::optional<std::string>& error) override;
    void added(size_t n) override;

private:
    // Reserves and makes present [from, to) of the file; the error if not.
    std::optional<std::string> prepare(uint64_t from, uint64_t to);
    // Maps at least [0, to) of the file, moving the mapping if it must.
    std::optional<std::string> map_up_to(uint64_t to);

    int fd_;
    uint64_t size_;  // of records; only appends (one at a time) use it
    const bool flushed_;
    // The address space mapped, and where (null if mapping failed): set
    // before the helper starts, moved only by map_up_to with the helper idle.
    uint64_t window_;
    char* map_;
    StretchesAhead ahead_;
};

}  // namespace kel
