// The decoders' view of their input: all of it when it is in memory, or a
// window of it refilled from a ByteSource, so that a large file is decoded
// through a small buffer instead of being read whole first; or the chunks of
// a ReadAhead where they were read, copying only the bytes of a field that
// spans two of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "snapshot/byte_source.hpp"
#include "snapshot/read_ahead.hpp"

namespace kel {

class InputWindow {
public:
    static constexpr size_t kDefaultCapacity = size_t{1} << 20;
    static constexpr size_t kDefaultStitchCapacity = size_t{1} << 16;

    explicit InputWindow(std::string_view whole)
        : p_(whole.data()), end_(whole.data() + whole.size()), base_(whole.data()), size_(whole.size()) {}
    explicit InputWindow(ByteSource& source, size_t capacity = kDefaultCapacity)
        : source_(&source), buffer_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity),
          p_(buffer_.get()), end_(buffer_.get()), base_(buffer_.get()), size_(source.size()) {}
    explicit InputWindow(ReadAhead& chunks, size_t stitch_capacity = kDefaultStitchCapacity)
        : chunks_(&chunks), buffer_(std::make_unique_for_overwrite<char[]>(stitch_capacity)),
          capacity_(stitch_capacity), p_(buffer_.get()), end_(buffer_.get()), base_(buffer_.get()),
          size_(chunks.size()) {}
    InputWindow(const InputWindow&) = delete;
    InputWindow& operator=(const InputWindow&) = delete;

    const char* data() const { return p_; }
    size_t available() const { return static_cast<size_t>(end_ - p_); }
    // Makes at least `n` bytes available at data(); false when the input
    // ends first. Pointers into the window are invalid afterwards.
    bool ensure(size_t n) { return n <= available() || refill(n); }
    void consume(size_t n) { p_ += n; }
    bool at_end() { return p_ == end_ && !refill(1); }

    // Position of data() from the start of the input.
    uint64_t offset() const { return base_offset_ + static_cast<uint64_t>(p_ - base_); }
    // The input's announced size, and what of it is left after data().
    uint64_t size() const { return size_; }
    uint64_t remaining() const { return offset() < size_ ? size_ - offset() : 0; }

private:
    bool refill(size_t n);
    bool refill_from_chunks(size_t n);
    // Moves the `kept` unread bytes to the front of the buffer, grown to
    // hold `n` if it is smaller, and returns the buffer.
    char* keep_unread(size_t n, size_t kept);

    ByteSource* source_ = nullptr;  // none when the input is all in memory
    ReadAhead* chunks_ = nullptr;   // or the chunks it is read from
    // With chunks: the current one, and how much of it the window has taken.
    // In a stitch, buffer_[stitch_tail_..end_) holds chunk_[tail_in_chunk_..chunk_taken_).
    std::string_view chunk_;
    size_t chunk_taken_ = 0;
    bool in_stitch_ = false;
    size_t stitch_tail_ = 0;
    size_t tail_in_chunk_ = 0;
    std::unique_ptr<char[]> buffer_;  // the copied window, or the stitch
    size_t capacity_ = 0;
    const char* p_;
    const char* end_;
    const char* base_;  // where the window's byte at base_offset_ lies
    uint64_t base_offset_ = 0;
    uint64_t size_;
};

}  // namespace kel
