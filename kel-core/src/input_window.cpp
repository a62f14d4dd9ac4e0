#include "input_window.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kel {

InputWindow::InputWindow(ByteSource& source, size_t capacity)
    : source_(&source), buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity),
      p_(buffer_.get()), end_(buffer_.get()), base_(buffer_.get()), size_(source.size()) {
    if (size_ <= kReadAheadBytes) return;
    try {
        ahead_ = std::make_unique<ReadAhead>(source);
    } catch (const std::system_error&) {
        // No second thread: read in place.
    }
}

// Out of line, where ReadAhead is complete; stops the reader before the
// source it reads can go away.
InputWindow::~InputWindow() = default;

void InputWindow::move_to(uint64_t at, const char* begin, const char* end) {
    base_offset_ = at;
    p_ = base_ = begin;
    end_ = end;
}

bool InputWindow::refill(size_t n) {
    if (!source_) return false;
    if (ahead_) return refill_ahead(n);
    // Keep the unread bytes, moved to the front of a buffer that holds `n`.
    const size_t kept = available();
    base_offset_ = offset();
    if (n > capacity_) {
        const size_t bigger = std::max(n, 2 * capacity_);
        auto grown = std::make_unique_for_overwrite<char[]>(bigger);
        std::memcpy(grown.get(), p_, kept);
        buffer_ = std::move(grown);
        capacity_ = bigger;
    } else {
        std::memmove(buffer_.get(), p_, kept);
    }
    char* const begin = buffer_.get();
    char* end = begin + kept;
    while (static_cast<size_t>(end - begin) < n) {
        const size_t got = source_->read(end, capacity_ - static_cast<size_t>(end - begin));
        if (got == 0) break;
        end += got;
    }
    p_ = base_ = begin;
    end_ = end;
    return available() >= n;
}

bool InputWindow::refill_ahead(size_t n) {
    const uint64_t at = offset();
    const size_t kept = available();
    // The common case: the unread tail fits in front of the next chunk,
    // which then holds all that is needed.
    if (kept <= ReadAhead::kHeadroom && n <= kept + ReadAhead::kChunkBytes) {
        const ReadAhead::Chunk next = ahead_->take();
        if (next.size == 0) return false;  // the input has ended; the window stays
        char* const begin = next.data - kept;
        std::memcpy(begin, p_, kept);
        ahead_->give_back(held_);
        held_ = next;
        move_to(at, begin, next.data + next.size);
        if (available() >= n) return true;
    }
    // A long value: gather chunks in the window's own buffer until it holds `n`.
    const size_t have = available();
    if (std::max(n, have) > capacity_) {
        capacity_ = std::max({n, have, 2 * capacity_});
        auto grown = std::make_unique_for_overwrite<char[]>(capacity_);
        std::memcpy(grown.get(), p_, have);
        buffer_ = std::move(grown);
    } else {
        std::memmove(buffer_.get(), p_, have);
    }
    ahead_->give_back(held_);
    held_ = ReadAhead::Chunk{};
    size_t used = have;
    while (used < n) {
        const ReadAhead::Chunk next = ahead_->take();
        if (next.size == 0) break;
        if (used + next.size > capacity_) {
            capacity_ = std::max(used + next.size, 2 * capacity_);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity_);
            std::memcpy(grown.get(), buffer_.get(), used);
            buffer_ = std::move(grown);
        }
        std::memcpy(buffer_.get() + used, next.data, next.size);
        used += next.size;
        ahead_->give_back(next);
    }
    move_to(at, buffer_.get(), buffer_.get() + used);
    return available() >= n;
}

}  // namespace kel
