#include "snapshot/input_window.hpp"

#include <algorithm>
#include <cstring>

namespace kel {

bool InputWindow::refill(size_t n) {
    if (!source_) return false;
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

}  // namespace kel
