// The files of durable mode, in the folder `.kel_journal` beside the
// snapshot files. Generation G is one checkpoint and what followed it:
//   checkpoint-G   the text index, free slot order, salt and last record
//                  (checkpoint_image.hpp); its presence commits generation G
//   base-G.bin     a link to the binary snapshot the checkpoint wrote (or,
//                  at the first open, a copy of the snapshot found there),
//                  checked against the size and CRC-32C the checkpoint keeps
//   journal-G      the records since (journal_writer.hpp)
//   loaded-N.bin, loaded-N.json   copies of snapshot files that loads read
//   LOCK           held (flock) by the process that has the journal open,
//                  and naming it
// Every file but the journal is written under a temporary name, flushed and
// renamed into place, with the folder flushed after: the newest complete
// checkpoint is always whole, and older generations are removed only after
// a newer one is committed.
// The folder and every file in it follow the attributes of the snapshot
// beside the folder (snapshot_attributes.hpp), read again whenever a file is
// made; a file being written is readable by its owner alone until it is whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "durable/snapshot_attributes.hpp"
#include "snapshot/output_buffer.hpp"

namespace kel {

inline constexpr const char* kJournalFolder = ".kel_journal";

std::string checkpoint_name(uint64_t generation);
std::string base_name(uint64_t generation);
std::string journal_name(uint64_t generation);

// A whole file mapped for reading: its bytes are read in place from the
// page cache, with no copy and no memory of the process's own.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() { reset(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }
    // Unmaps the file (before it is cut shorter, say).
    void reset();

private:
    friend class JournalDirectory;
    void* data_ = nullptr;
    size_t size_ = 0;
};

// The folder, open; errors carry the system's text.
class JournalDirectory {
public:
    ~JournalDirectory();
    // Creates the folder inside `parent` if needed (private until lock()
    // gives it the snapshot's attributes) and opens it.
    std::optional<std::string> open(const std::string& parent);
    const std::string& path() const { return path_; }
    std::string path_of(const std::string& name) const { return path_ + "/" + name; }
    int fd() const { return fd_; }

    // Takes the lock without waiting; on failure, says who holds it. Once
    // held, the folder and every file already in it are given the
    // snapshot's attributes, which may have changed since they were made.
    std::optional<std::string> lock();

    // Generations that have a checkpoint, and whether any journal exists.
    std::vector<uint64_t> checkpoints() const;
    bool has_journal_files() const;
    std::vector<std::string> names() const;

    bool exists(const std::string& name) const;
    std::optional<uint64_t> size_of(const std::string& name) const;
    // Writes `name` whole through `write` (temporary name, flush, rename).
    std::optional<std::string> write_whole(const std::string& name, const std::function<void(OutputBuffer&)>& write);
    // Maps a whole file for reading, its pages read in at once.
    std::optional<std::string> map_whole(const std::string& name, MappedFile& file) const;
    // Links the file `source` (a path, links followed) in as `name`,
    // replacing any file of that name.
    std::optional<std::string> link_in(const std::string& source, const std::string& name);
    // Copies the file `source` in as `name`, flushed; `name` must not exist
    // (the error is then the system's text for EEXIST).
    std::optional<std::string> copy_in(const std::string& source, const std::string& name);
    void remove(const std::string& name);
    // Makes renames and links durable.
    std::optional<std::string> sync();

private:
    // Reads the snapshot's attributes again; when they changed, gives the
    // new ones to the folder and the lock too.
    void follow_snapshot();
    // Creates `name` (which must not exist) readable by its owner alone.
    int create_private(const std::string& name) const;

    std::string parent_;
    std::string path_;
    int fd_ = -1;
    int lock_fd_ = -1;
    SnapshotAttributes attributes_;
};

std::string system_text(int err);

}  // namespace kel
