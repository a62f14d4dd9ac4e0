// A memory folder read from outside: without its lock, without creating or
// changing a byte, while a host may hold it and keep writing. The newest
// committed generation's files are opened by descriptor, so a checkpoint
// that replaces them meanwhile leaves this view whole; the journal is read
// up to the size it had when the view was taken, and a record still being
// written at its end is read again until it settles.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/arena.hpp"
#include "journal/change_log.hpp"
#include "journal/checkpoint_image.hpp"
#include "journal/log_reader.hpp"
#include "snapshot/byte_source.hpp"
#include "snapshot/snapshot_assembly.hpp"

namespace kel {

// A descriptor closed with its owner.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// Opens `name` (relative to `dir_fd`, or a path) for reading without
// touching its access time where the owner may ask that.
int open_quietly(int dir_fd, const char* name, int flags = 0);

// A file read front to back by descriptor, for the snapshot decoders.
class DescriptorSource final : public ByteSource {
public:
    explicit DescriptorSource(int fd);
    size_t read(char* dst, size_t n) override;
    uint64_t size() const override { return size_; }
    const std::string& error() const { return error_; }
    // The CRC-32C of the whole file, reading what was not read yet.
    uint32_t whole_file_crc();

private:
    int fd_;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    uint32_t crc_ = 0;
    std::string error_;
};

// Reads `size` bytes from `offset` (fewer at the end of the file); errors
// carry the system's text.
std::optional<std::string> read_range(int fd, uint64_t offset, uint64_t size, std::string& out);

// The journal's records as read: each one's bytes (in the journal text or
// assembled from its fragments) and the offset where it begins.
struct JournalRecord {
    std::string_view bytes;
    uint64_t offset;
};

struct JournalRead {
    std::string bytes;                 // the file up to its size when read
    std::vector<JournalRecord> records;
    std::deque<std::string> assembled;  // records written in several fragments
    LogScan scan;
};

// Reads the journal `fd` up to `size` and scans its framing. A record that
// fails at the end may be one being written as it was read: that part is
// read again, a few times, until it stops changing; one that runs on past
// `size` into a file grown since is left out, not counted as torn.
std::optional<std::string> read_journal(int fd, uint64_t size, JournalRead& out);

class FolderReader {
public:
    // Opens the memory folder `folder` (the folder of the snapshot files).
    // Returns why it cannot be read; a folder without a journal folder is
    // not an error (has_journal() is then false).
    std::optional<std::string> open(const std::string& folder);

    const std::string& folder() const { return folder_; }
    const std::string& journal_folder() const { return journal_folder_; }
    bool has_journal() const { return has_journal_folder_; }
    // Names in the journal folder when it was opened.
    const std::vector<std::string>& names() const { return names_; }

    // The newest committed generation, 0 when there is none.
    uint64_t generation() const { return generation_; }
    const std::string& checkpoint_bytes() const { return checkpoint_; }
    const FileHandle& checkpoint() const { return checkpoint_file_; }
    // The base snapshot and the journal of the generation (closed when absent).
    const FileHandle& base() const { return base_; }
    const FileHandle& journal() const { return journal_; }
    uint64_t journal_size() const { return journal_size_; }
    // A snapshot copy a load record names, opened now if it was not when
    // the folder was read (a load since); an empty handle when it is gone.
    const FileHandle& loaded(const std::string& name);

    std::string path_of(const std::string& name) const { return journal_folder_ + "/" + name; }

private:
    std::optional<std::string> open_generation(int dir_fd, bool& retry);

    std::string folder_;
    std::string journal_folder_;
    bool has_journal_folder_ = false;
    FileHandle dir_;
    std::vector<std::string> names_;
    uint64_t generation_ = 0;
    std::string checkpoint_;
    FileHandle checkpoint_file_;
    FileHandle base_;
    FileHandle journal_;
    uint64_t journal_size_ = 0;
    std::map<std::string, FileHandle> loaded_;
};

// Decodes the snapshot file `fd` from its start; nothing, with `error`
// saying why, when it does not decode.
// With `crc`, the whole file's CRC-32C is stored there too.
std::optional<ArenaSlots> decode_snapshot(int fd, SnapshotFormat format, std::string& error,
                                          uint32_t* crc = nullptr);

// Builds the folder's graph as a recovery would, into `arena`, without the
// text index (which only search reads); a folder never opened in durable
// mode, from its snapshot files as a load reads them. Returns why it cannot; `records` is
// the number of journal records applied.
struct FolderState {
    uint64_t records = 0;
    uint64_t journal_end = 0;    // just past the last whole record
    uint64_t header_end = 0;     // just past the journal's header record
};
std::optional<std::string> rebuild_folder(FolderReader& folder, GraphArena& arena, FolderState& state);

}  // namespace kel
