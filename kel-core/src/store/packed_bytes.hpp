// A growable byte buffer that a decoder writes a packed form into (varints,
// texts, length prefixes), reused from one value to the next so that it
// keeps its allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "store/varint.hpp"

namespace kel {

class PackedBytes {
public:
    // A stretch of what was written, by position: it stays valid as the
    // buffer grows.
    struct Span {
        size_t at = 0;
        size_t size = 0;
    };

    void clear() { size_ = 0; }
    size_t size() const { return size_; }
    const uint8_t* data() const { return data_.get(); }
    std::string_view view(Span s) const { return {reinterpret_cast<const char*>(data_.get()) + s.at, s.size}; }

    void varint(uint64_t v) {
        room(10);
        size_ = static_cast<size_t>(varint::write(data_.get() + size_, v) - data_.get());
    }
    void bytes(std::string_view s) {
        if (s.empty()) return;
        room(s.size());
        std::memcpy(data_.get() + size_, s.data(), s.size());
        size_ += s.size();
    }
    // Puts the varint length of everything written since `at` in front of it.
    void prefix_length(size_t at) {
        const size_t n = size_ - at;
        const size_t k = varint::length(n);
        room(k);
        std::memmove(data_.get() + at + k, data_.get() + at, n);
        varint::write(data_.get() + at, n);
        size_ += k;
    }

private:
    void room(size_t n) {
        if (capacity_ - size_ < n) grow(size_ + n);
    }
    void grow(size_t needed) {
        const size_t capacity = std::max({needed, 2 * capacity_, size_t{256}});
        auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (size_) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace kel
