// A fixed-size byte buffer that hands its content to a destination whenever
// it fills, so that an encoder can write a file of any size through a small,
// constant amount of memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kel {

class OutputBuffer {
public:
    static constexpr size_t kDefaultCapacity = size_t{1} << 20;
    // Enough for any single reserve() the encoders make (a number's text).
    static constexpr size_t kMinCapacity = 64;

    explicit OutputBuffer(size_t capacity = kDefaultCapacity)
        : capacity_(std::max(capacity, kMinCapacity)),
          data_(std::make_unique_for_overwrite<char[]>(capacity_)),
          end_(data_.get() + capacity_),
          p_(data_.get()) {}
    virtual ~OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    void push_back(char c) {
        if (p_ == end_) flush();
        *p_++ = c;
    }
    void append(const char* s, size_t n) {
        if (n > static_cast<size_t>(end_ - p_)) return append_slow(s, n);
        std::memcpy(p_, s, n);
        p_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    OutputBuffer& operator+=(std::string_view s) {
        append(s);
        return *this;
    }
    OutputBuffer& operator+=(char c) {
        push_back(c);
        return *this;
    }

    // Room for `n` contiguous bytes (at most kMinCapacity) at the returned
    // pointer; commit(end) then keeps what was written up to `end`.
    char* reserve(size_t n) {
        if (n > static_cast<size_t>(end_ - p_)) flush();
        return p_;
    }
    void commit(char* end) { p_ = end; }

    // Hands everything buffered so far to the destination.
    void flush() {
        if (p_ != data_.get()) drain(std::string_view(data_.get(), static_cast<size_t>(p_ - data_.get())));
        p_ = data_.get();
    }

protected:
    // Takes a full buffer's bytes; called only with a non-empty range.
    virtual void drain(std::string_view bytes) = 0;

private:
    void append_slow(const char* s, size_t n) {
        flush();
        if (n >= static_cast<size_t>(end_ - p_)) return drain(std::string_view(s, n));
        std::memcpy(p_, s, n);
        p_ += n;
    }

    size_t capacity_;
    std::unique_ptr<char[]> data_;
    char* end_;
    char* p_;
};

// Collects the bytes in a string, for encodings wanted in memory; they are
// all there after flush().
class StringOutput final : public OutputBuffer {
public:
    explicit StringOutput(std::string& out, size_t capacity = kDefaultCapacity)
        : OutputBuffer(capacity), out_(out) {}

private:
    void drain(std::string_view bytes) override { out_.append(bytes); }

    std::string& out_;
};

}  // namespace kel
