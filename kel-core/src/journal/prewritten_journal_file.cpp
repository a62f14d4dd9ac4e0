#include "journal/prewritten_journal_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace {

std::string system_text() { return std::strerror(errno); }

// Zeros to write ahead, never written themselves: they cost no memory.
const char kZeros[uint64_t{1} << 18] = {};

// Writes all of `bytes` at `at`; the error if not.
std::optional<std::string> write_all(int fd, const char* bytes, uint64_t n, uint64_t at) {
    while (n > 0) {
        const ssize_t wrote = ::pwrite(fd, bytes, n, static_cast<off_t>(at));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return system_text();
        }
        bytes += wrote;
        n -= static_cast<uint64_t>(wrote);
        at += static_cast<uint64_t>(wrote);
    }
    return std::nullopt;
}

}  // namespace

PrewrittenJournalFile::PrewrittenJournalFile(int fd, uint64_t size)
    : fd_(fd), size_(size), ahead_(size, [this](uint64_t from, uint64_t to) { return prepare(from, to); }) {}

PrewrittenJournalFile::~PrewrittenJournalFile() {
    ahead_.stop();
    // The zeros written ahead go (also those of a stretch refused half-way):
    // a closed journal ends with its last record.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > size_)
        ::ftruncate(fd_, static_cast<off_t>(size_));
    ::close(fd_);
}

std::optional<std::string> PrewrittenJournalFile::prepare(uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; at += sizeof kZeros) {
        if (auto err = write_all(fd_, kZeros, std::min<uint64_t>(sizeof kZeros, to - at), at)) return err;
    }
    if (::fdatasync(fd_) != 0) return system_text();
    return std::nullopt;
}

std::optional<std::string> PrewrittenJournalFile::append(std::string_view bytes) {
    if (size_ + bytes.size() > ahead_.capacity()) {
        if (auto err = ahead_.reserve_now(size_ + bytes.size())) return err;
    }
    if (auto err = write_all(fd_, bytes.data(), bytes.size(), size_)) return err;
    size_ += bytes.size();
    ahead_.appended(size_);
    return std::nullopt;
}

std::optional<std::string> PrewrittenJournalFile::cut(uint64_t size) {
    ahead_.stop();
    size_ = size;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::fdatasync(fd_) != 0) return system_text();
    return std::nullopt;
}

std::optional<std::string> PrewrittenJournalFile::sync() {
    if (::fdatasync(fd_) != 0) return system_text();
    return std::nullopt;
}

}  // namespace kel
