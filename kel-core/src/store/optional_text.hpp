// An optional text in one pointer: null when absent, else a hold on a shared
// stored copy (see shared_texts.hpp). Nodes hold their workspace id this way:
// a few distinct ids among very many nodes, so each is stored once.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "store/shared_texts.hpp"

namespace kel {

class OptionalText {
public:
    OptionalText() = default;
    explicit OptionalText(std::optional<std::string_view> text)
        : text_(text ? acquire_shared_text(*text) : nullptr) {}
    // Takes over a hold the caller has already taken on `text`.
    static OptionalText adopt(SharedText* text) {
        OptionalText t;
        t.text_ = text;
        return t;
    }
    SharedText* shared() const { return text_; }
    OptionalText(OptionalText&& o) noexcept : text_(std::exchange(o.text_, nullptr)) {}
    OptionalText(const OptionalText& o) : text_(o.text_) {
        if (text_) retain_shared_text(text_);
    }
    // By value: copies and moves alike, and safe when assigned to itself.
    OptionalText& operator=(OptionalText o) noexcept {
        std::swap(text_, o.text_);
        return *this;
    }
    ~OptionalText() {
        if (text_) release_shared_text(text_);
    }

    bool has_value() const { return text_ != nullptr; }
    void prefetch() const { __builtin_prefetch(text_); }
    std::optional<std::string_view> get() const {
        if (!text_) return std::nullopt;
        return text_->text();
    }

private:
    SharedText* text_ = nullptr;
};

}  // namespace kel
