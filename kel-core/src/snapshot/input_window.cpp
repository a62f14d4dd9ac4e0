#include "snapshot/input_window.hpp"

#include <algorithm>
#include <cstring>

namespace kel {

bool InputWindow::refill(size_t n) {
    if (chunks_) return refill_from_chunks(n);
    if (!source_) return false;
    // Keep the unread bytes, moved to the front of a buffer that holds `n`.
    const size_t kept = available();
    base_offset_ = offset();
    char* const begin = keep_unread(n, kept);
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

char* InputWindow::keep_unread(size_t n, size_t kept) {
    // With nothing kept, p_ may be null (before the first read).
    if (n > capacity_) {
        const size_t bigger = std::max(n, 2 * capacity_);
        auto grown = std::make_unique_for_overwrite<char[]>(bigger);
        if (kept) std::memcpy(grown.get(), p_, kept);
        buffer_ = std::move(grown);
        capacity_ = bigger;
    } else if (kept) {
        std::memmove(buffer_.get(), p_, kept);
    }
    return buffer_.get();
}

bool InputWindow::refill_from_chunks(size_t n) {
    base_offset_ = offset();
    char* const stitch = buffer_.get();
    // Whatever is left of a stitch lies in the current chunk: go on there.
    if (in_stitch_ && p_ >= stitch + stitch_tail_) {
        const size_t at = tail_in_chunk_ + static_cast<size_t>(p_ - (stitch + stitch_tail_));
        in_stitch_ = false;
        p_ = base_ = chunk_.data() + at;
        end_ = chunk_.data() + chunk_.size();
        chunk_taken_ = chunk_.size();
        if (available() >= n) return true;
    }
    const size_t kept = available();
    if (kept == 0 && chunk_taken_ == chunk_.size()) {
        chunk_ = chunks_->next();
        chunk_taken_ = 0;
        if (chunk_.size() >= n) {
            in_stitch_ = false;
            p_ = base_ = chunk_.data();
            end_ = p_ + chunk_.size();
            chunk_taken_ = chunk_.size();
            return true;
        }
    }
    // A field spans chunks: copy what is left of it and as much of the
    // chunks after as makes `n` bytes, before the old chunk is given back.
    char* const begin = keep_unread(n, kept);
    size_t len = kept;
    stitch_tail_ = len;
    tail_in_chunk_ = chunk_taken_;
    while (len < n) {
        if (chunk_taken_ == chunk_.size()) {
            chunk_ = chunks_->next();
            chunk_taken_ = 0;
            stitch_tail_ = len;
            tail_in_chunk_ = 0;
            if (chunk_.empty()) break;
        }
        const size_t take = std::min(chunk_.size() - chunk_taken_, n - len);
        std::memcpy(begin + len, chunk_.data() + chunk_taken_, take);
        len += take;
        chunk_taken_ += take;
    }
    in_stitch_ = true;
    p_ = base_ = begin;
    end_ = begin + len;
    return len >= n;
}

}  // namespace kel
