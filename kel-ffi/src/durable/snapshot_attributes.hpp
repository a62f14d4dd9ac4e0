// The attributes of everything durable mode writes: those of the snapshot
// the journal folder sits beside, so that opening durable mode never makes
// the memory more readable than the snapshot files the operator protected.
// Files take the snapshot's permission bits, the folder the same bits with
// search (x) wherever read is set, and both its owner and group where the
// process may hand them over; the owner always keeps read and write (a
// journal it could not append to or read back would end durable mode).
// With no snapshot there, both get the modes a plain create gives (0666 and
// 0777 less the umask).
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

namespace kel {

class SnapshotAttributes {
public:
    // Those of the binary snapshot in `folder`, or of the JSON one when only
    // it exists (links followed).
    static SnapshotAttributes of_snapshots_in(const std::string& folder);

    mode_t file_mode() const { return file_mode_; }
    mode_t folder_mode() const { return folder_mode_; }
    // Gives the open file (or folder) `fd` these attributes. A file system
    // that refuses leaves it as it was made.
    void give_to_file(int fd) const { give(fd, file_mode_); }
    void give_to_folder(int fd) const { give(fd, folder_mode_); }

    bool operator==(const SnapshotAttributes& other) const;

private:
    void give(int fd, mode_t mode) const;

    std::optional<struct stat> snapshot_;  // none: no snapshot file there
    mode_t file_mode_ = 0;
    mode_t folder_mode_ = 0;
};

}  // namespace kel
