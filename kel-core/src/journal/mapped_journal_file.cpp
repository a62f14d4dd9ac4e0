#include "journal/mapped_journal_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// Copies bytes into the mapping past the caches: the pages ahead were zeroed
// by the helper, so a plain store would first wait for its line to come from
// the helper's cache or from memory, and then push out lines the engine uses.
void copy_streaming(char* to, std::string_view bytes) {
#if defined(__x86_64__)
    const char* from = bytes.data();
    size_t n = bytes.size();
    if (n >= 256) {
        const size_t head = (64 - reinterpret_cast<uintptr_t>(to) % 64) % 64;
        std::memcpy(to, from, head);
        to += head;
        from += head;
        n -= head;
        for (; n >= 64; n -= 64, to += 64, from += 64) {
            const auto* src = reinterpret_cast<const __m128i*>(from);
            auto* dst = reinterpret_cast<__m128i*>(to);
            _mm_stream_si128(dst, _mm_loadu_si128(src));
            _mm_stream_si128(dst + 1, _mm_loadu_si128(src + 1));
            _mm_stream_si128(dst + 2, _mm_loadu_si128(src + 2));
            _mm_stream_si128(dst + 3, _mm_loadu_si128(src + 3));
        }
        _mm_sfence();
        std::memcpy(to, from, n);
        return;
    }
#endif
    std::memcpy(to, bytes.data(), bytes.size());
}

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
    if (size_ + bytes.size() > ahead_.capacity()) {
        if (auto err = ahead_.reserve_now(size_ + bytes.size(), [this](uint64_t to) { return map_up_to(to); }))
            return err;
    }
    copy_streaming(map_ + size_, bytes);
    size_ += bytes.size();
    ahead_.appended(size_);
    return std::nullopt;
}

std::optional<std::string> MappedJournalFile::sync() {
    if (::fdatasync(fd_) != 0) return system_text();
    return std::nullopt;
}

}  // namespace kel
