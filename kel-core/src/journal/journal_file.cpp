#include "journal/journal_file.hpp"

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

// Small enough that the helper's work stays close to what is written (the
// pages it makes present ahead cost it as much as those written), large
// enough that reserving is rare.
constexpr uint64_t kStretch = uint64_t{4} << 20;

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

}  // namespace

MappedJournalFile::MappedJournalFile(int fd, uint64_t size, bool flushed, uint64_t window)
    : fd_(fd), size_(size), flushed_(flushed), capacity_(0) {
    window = std::max(window, kStretch);
    while (window < size) window *= 2;
    void* map = ::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (map != MAP_FAILED) {  // else the first append maps it, or reports why it cannot
        map_ = static_cast<char*>(map);
        window_ = window;
    }
    asked_at_ = 0;
    wanted_ = true;
    helper_ = std::thread([this] { helper_loop(); });
}

MappedJournalFile::~MappedJournalFile() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    helper_.join();
    if (map_) ::munmap(map_, window_);
    // The reserved zeros go: a closed journal ends with its last record.
    if (capacity_.load(std::memory_order_relaxed) > size_) ::ftruncate(fd_, static_cast<off_t>(size_));
    ::close(fd_);
}

std::optional<std::string> MappedJournalFile::prepare(uint64_t from, uint64_t to) {
    if (const int err = ::posix_fallocate(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from))) {
        return std::string(std::strerror(err));
    }
    // Touched one at a time instead, each page would cost an append a
    // fault that reads it in.
    ::madvise(map_ + from, to - from, flushed_ ? MADV_POPULATE_READ : MADV_POPULATE_WRITE);
    return std::nullopt;
}

void MappedJournalFile::helper_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
        const uint64_t from = capacity_.load(std::memory_order_relaxed);
        const uint64_t to = from + kStretch;
        if (!map_ || to > window_) continue;  // the appending thread moves the window
        busy_ = true;
        lock.unlock();
        // A failure is left for the appending thread to meet again and report.
        const bool prepared = !prepare(from, to);
        lock.lock();
        busy_ = false;
        if (prepared) capacity_.store(to, std::memory_order_release);
        changed_.notify_all();
    }
}

std::optional<std::string> MappedJournalFile::reserve_now(uint64_t needed) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    if (capacity >= needed) return std::nullopt;  // the helper got there first
    const uint64_t to = (needed + kStretch - 1) / kStretch * kStretch;
    if (!map_ || to > window_) {
        uint64_t window = std::max(window_, kStretch);
        while (window < to) window *= 2;
        void* map = map_ ? ::mremap(map_, window_, window, MREMAP_MAYMOVE)
                         : ::mmap(nullptr, window, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
        if (map == MAP_FAILED) return system_text();
        map_ = static_cast<char*>(map);
        window_ = window;
    }
    if (auto err = prepare(capacity, to)) return err;
    capacity_.store(to, std::memory_order_release);
    return std::nullopt;
}

std::optional<std::string> MappedJournalFile::append(std::string_view bytes) {
    if (size_ + bytes.size() > capacity_.load(std::memory_order_acquire)) {
        if (auto err = reserve_now(size_ + bytes.size())) return err;
    }
    copy_streaming(map_ + size_, bytes);
    size_ += bytes.size();
    // Half a stretch from the end, the helper starts on the next one.
    const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    if (capacity != asked_at_ && size_ + kStretch / 2 > capacity) {
        asked_at_ = capacity;
        {
            std::lock_guard lock(mutex_);
            wanted_ = true;
        }
        changed_.notify_all();
    }
    return std::nullopt;
}

std::optional<std::string> MappedJournalFile::sync() {
    if (::fdatasync(fd_) != 0) return system_text();
    return std::nullopt;
}

}  // namespace kel
