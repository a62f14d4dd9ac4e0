/*
 * Writes each drained stretch in full, looping over short writes and retrying signal
 * interruptions, and keeps the first failing errno; after each 8 MiB written it asks the kernel to
 * start writeback of that range.
 */
#include "file_output.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kel {
namespace {

// 8 MiB; e.g. drains of 3, 3 and 3 MiB give one hint at 9 MiB covering all 9 MiB from offset 0.
constexpr uint64_t kWritebackStride = uint64_t{8} << 20;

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
    if (written_ - writeback_from_ >= kWritebackStride) {
        // Only a hint: fsync still decides, so a failure here changes nothing.
        ::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                          SYNC_FILE_RANGE_WRITE);
        writeback_from_ = written_;
    }
}

}  // namespace kel
