// Serves bytes a few at a time, so that a decoder refills its window again
// and again and meets every field cut at every possible place.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "snapshot/byte_source.hpp"

namespace kel::testing {

class PiecewiseSource final : public ByteSource {
public:
    PiecewiseSource(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

    size_t read(char* dst, size_t n) override {
        n = std::min({n, piece_, bytes_.size() - at_});
        std::memcpy(dst, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    uint64_t size() const override { return bytes_.size(); }

private:
    std::string_view bytes_;
    size_t piece_;
    size_t at_ = 0;
};

}  // namespace kel::testing
