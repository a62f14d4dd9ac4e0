// A journal file written with pwrite into space written ahead, for the mode
// that flushes every commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "journal/journal_file.hpp"
#include "journal/stretches_ahead.hpp"

namespace kel {

// Each append is one write at the end of the records, into space the helper
// of StretchesAhead has written with zeros and flushed beforehand. A flush
// then carries the records alone: the blocks under them are already the
// file's, so there is no allocation to record, and no mapped pages to
// write-protect (which costs every other thread of the process an
// interruption): on this kind of machine a flush of a group's records took
// half the time it took through a mapping. Zeros follow the last record
// until the file is closed and cut to its length, as in a mapped file.
class PrewrittenJournalFile final : public JournalFile {
public:
    // `fd` is open for reading and writing and holds `size` bytes of records.
    PrewrittenJournalFile(int fd, uint64_t size);
    ~PrewrittenJournalFile() override;
    PrewrittenJournalFile(const PrewrittenJournalFile&) = delete;
    PrewrittenJournalFile& operator=(const PrewrittenJournalFile&) = delete;

    std::optional<std::string> append(std::string_view bytes) override;
    std::optional<std::string> sync() override;
    std::optional<std::string> cut(uint64_t size) override;

private:
    // Writes zeros over [from, to) and flushes them; the error if not.
    std::optional<std::string> prepare(uint64_t from, uint64_t to);

    int fd_;
    uint64_t size_;  // of records; only appends (one at a time) use it
    StretchesAhead ahead_;
};

}  // namespace kel
