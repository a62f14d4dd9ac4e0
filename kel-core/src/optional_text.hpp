// An optional owned text in one pointer: null when absent, else a heap block
// holding a 32-bit length and the bytes. Keeps nodes small.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kel {

class OptionalText {
public:
    OptionalText() = default;
    explicit OptionalText(std::optional<std::string_view> text) {
        if (!text) return;
        // The length header is 32 bits wide.
        if (text->size() > UINT32_MAX) throw std::length_error("text too long");
        const auto n = static_cast<uint32_t>(text->size());
        // One block holds the length, then the bytes; an empty present text still gets a block, so
        // has_value tells it apart from absent.
        data_ = std::make_unique<char[]>(sizeof n + n);
        std::memcpy(data_.get(), &n, sizeof n);
        std::memcpy(data_.get() + sizeof n, text->data(), n);
    }
    // A moved-from object holds a null pointer and so reads as absent.
    OptionalText(OptionalText&&) noexcept = default;
    OptionalText& operator=(OptionalText&&) noexcept = default;
    OptionalText(const OptionalText& o) : OptionalText(o.get()) {}
    OptionalText& operator=(const OptionalText& o) {
        // The copy is built before the move into *this, so a failed allocation leaves this object
        // unchanged.
        if (this != &o) *this = OptionalText(o.get());
        return *this;
    }

    bool has_value() const { return data_ != nullptr; }
    void prefetch() const { __builtin_prefetch(data_.get()); }
    std::optional<std::string_view> get() const {
        if (!data_) return std::nullopt;
        uint32_t n;
        std::memcpy(&n, data_.get(), sizeof n);
        // The view points into the block and lasts until this object is reassigned or destroyed.
        return std::string_view(data_.get() + sizeof n, n);
    }

private:
    std::unique_ptr<char[]> data_;
};

}  // namespace kel
