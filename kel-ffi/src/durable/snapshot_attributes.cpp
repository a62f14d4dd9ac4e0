#include "durable/snapshot_attributes.hpp"

#include <unistd.h>

#include "persistence/replaced_file_attributes.hpp"

namespace kel {
namespace {

constexpr const char* kSnapshotNames[] = {"/.kel_arena.bin", "/.kel_arena.json"};

// Whoever may read the snapshot may also pass through the folder to the
// journal's files.
mode_t searchable(mode_t bits) { return bits | ((bits & 0444) >> 2); }

}  // namespace

SnapshotAttributes SnapshotAttributes::of_snapshots_in(const std::string& folder) {
    SnapshotAttributes attributes;
    for (const char* name : kSnapshotNames) {
        struct stat st;
        if (::stat((folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            attributes.snapshot_ = st;
            // The owner keeps reading and writing what it must read back
            // and append to, even beside a snapshot made read-only.
            attributes.file_mode_ = (st.st_mode & 0777) | 0600;
            attributes.folder_mode_ = searchable(attributes.file_mode_);
            return attributes;
        }
    }
    const mode_t mask = process_umask();
    attributes.file_mode_ = 0666 & ~mask;
    attributes.folder_mode_ = 0777 & ~mask;
    return attributes;
}

void SnapshotAttributes::give(int fd, mode_t mode) const {
    // The owner first: a change of owner clears the set-id bits.
    if (snapshot_) take_owner_of(fd, *snapshot_);
    ::fchmod(fd, mode);
}

bool SnapshotAttributes::operator==(const SnapshotAttributes& other) const {
    const bool same_owner = snapshot_.has_value() == other.snapshot_.has_value() &&
                            (!snapshot_ || (snapshot_->st_uid == other.snapshot_->st_uid &&
                                            snapshot_->st_gid == other.snapshot_->st_gid));
    return same_owner && file_mode_ == other.file_mode_ && folder_mode_ == other.folder_mode_;
}

}  // namespace kel
