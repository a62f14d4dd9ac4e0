#include "journal/mapped_journal_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kel {
namespace {

// Older C libraries do not name them; older kernels refuse them, which only
// leaves the pages to be faulted in one by one.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

std::string system_text() { return std::strerror(errno); }

// The address space to map for a file of `size` bytes: `window`, doubled as
// often as it takes.
uint64_t window_for(uint64_t size, uint64_t window) {
    window = std::max(window, StretchesAhead::kStretch);
    while (window < size) window *= 2;
    return window;
}

char* map_file(int fd, uint64_t window) {
    void* map = ::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<char*>(map);  // else the first append tries again
}

}  // namespace

MappedJournalFile::MappedJournalFile(int fd, uint64_t size, bool flushed, uint64_t window)
    : fd_(fd),
      size_(size),
      flushed_(flushed),
      window_(window_for(size, window)),
      map_(map_file(fd, window_)),
      ahead_(0, [this](uint64_t from, uint64_t to) { return prepare(from, to); }) {}

MappedJournalFile::~MappedJournalFile() {
    ahead_.stop();
    if (map_) ::munmap(map_, window_);
    // The reserved zeros go: a closed journal ends with its last record.
    if (ahead_.capacity() > size_) ::ftruncate(fd_, static_cast<off_t>(size_));
    ::close(fd_);
}

std::optional<std::string> MappedJournalFile::prepare(uint64_t from, uint64_t to) {
    if (!map_ || to > window_) return std::string("beyond the mapped window");  // for map_up_to to move
    if (const int err = ::posix_fallocate(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from))) {
        return std::string(std::strerror(err));
    }
    // Touched one at a time instead, each page would cost an append a
    // fault that reads it in.
    ::madvise(map_ + from, to - from, flushed_ ? MADV_POPULATE_READ : MADV_POPULATE_WRITE);
    return std::nullopt;
}

std::optional<std::string> MappedJournalFile::map_up_to(uint64_t to) {
    if (map_ && to <= window_) return std::nullopt;
    const uint64_t window = window_for(to, window_);
    void* map = map_ ? ::mremap(map_, window_, window, MREMAP_MAYMOVE)
                     : ::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (map == MAP_FAILED) return system_text();
    map_ = static_cast<char*>(map);
    window_ = window;
    return std::nullopt;
}

std::optional<std::string> MappedJournalFile::append(std::string_view bytes) {
    std::optional<std::string> error;
    char* to = room(bytes.size(), error);
    if (!to) return error;
    std::memcpy(to, bytes.data(), bytes.size());
    added(bytes.size());
    return std::nullopt;
}

char* MappedJournalFile::room(size_t n, std::optional<std::string>& error) {
    if (size_ + n > ahead_.capacity()) {
        if (auto err = ahead_.reserve_now(size_ + n, [this](uint64_t to) { return map_up_to(to); })) {
            error = std::move(err);
            return nullptr;
        }
    }
    return map_ + size_;
}

void MappedJournalFile::added(size_t n) {
    size_ += n;
    ahead_.appended(size_);
}

std::optional<std::string> MappedJournalFile::cut(uint64_t size) {
    ahead_.stop();
    size_ = size;
    // The pages past the new end stay mapped, never touched again.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::fdatasync(fd_) != 0) return system_text();
    return std::nullopt;
}

std::optional<std::string> MappedJournalFile::sync() {
    if (::fdatasync(fd_) != 0) return system_text();
    return std::nullopt;
}

}  // namespace kel
