#include "persistence/file_output.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kel {
namespace {

constexpr uint64_t kStretch = uint64_t{8} << 20;
// Enough in flight to keep the disk busy while the encoder makes the next
// stretch; little enough that the host's own reads queue behind little.
constexpr uint64_t kInFlight = 4 * kStretch;

}  // namespace

void FileOutput::drain(std::string_view bytes) {
    if (error_ != 0) return;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    written_ += bytes.size();
    if (!paced_ || written_ - sent_ < kStretch) return;
    // Only a hint: a failure to start writeback shows in a later wait or fsync.
    ::sync_file_range(fd_, static_cast<off_t>(sent_), static_cast<off_t>(written_ - sent_), SYNC_FILE_RANGE_WRITE);
    sent_ = written_;
    if (sent_ - settled_ > kInFlight) settle(sent_ - kInFlight);
}

// Waits until the bytes before `end` are on disk, then drops them from the
// page cache.
void FileOutput::settle(uint64_t end) {
    const auto from = static_cast<off_t>(settled_);
    const auto length = static_cast<off_t>(end - settled_);
    if (::sync_file_range(fd_, from, length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
        // A failed writeback is reported here and not again by fsync, so it
        // fails the write; any other failure means the file cannot be paced.
        if (errno == EIO || errno == ENOSPC || errno == EDQUOT) {
            error_ = errno;
        } else {
            paced_ = false;
        }
        return;
    }
    ::posix_fadvise(fd_, from, length, POSIX_FADV_DONTNEED);
    settled_ = end;
}

}  // namespace kel
