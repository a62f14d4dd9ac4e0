/*
 * Reads a file in order through one descriptor. The constructor opens it, records its size and
 * hints sequential access, then read() pulls bytes and retries when interrupted. An open, stat or
 * read failure stores the system's error text.
 */
#include "persistence/file_source.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {

FileSource::FileSource(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    // A size the system reports as zero or negative is recorded as 0.
    size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

size_t FileSource::read(char* dst, size_t n) {
    if (failed()) return 0;
    for (;;) {
        const ssize_t got = ::read(fd_, dst, n);
        // A return of 0 here means end of file; failures return 0 too.
        if (got >= 0) return static_cast<size_t>(got);
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return 0;
    }
}

}  // namespace kel
