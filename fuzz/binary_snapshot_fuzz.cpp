// The binary snapshot decoder on arbitrary bytes. Whatever it accepts is an
// arena that encodes to a snapshot it accepts again, and that second decoding
// encodes to the very same bytes. Read from a file in small chunks, the same
// bytes get the same verdict, description and arena.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "graph/arena.hpp"
#include "snapshot/snapshot_binary.hpp"

namespace {

class MemorySource final : public kel::ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    size_t read(char* dst, size_t n) override {
        n = std::min(n, bytes_.size() - at_);
        std::memcpy(dst, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }
    uint64_t size() const override { return bytes_.size(); }

private:
    std::string_view bytes_;
    size_t at_ = 0;
};

std::unique_ptr<kel::GraphArena> installed(std::optional<kel::ArenaSlots> slots) {
    if (!slots) return nullptr;
    auto arena = std::make_unique<kel::GraphArena>();
    arena->replace(std::move(slots->nodes), std::move(slots->edges));
    return arena;
}

// Decodes into a fresh arena; null when the bytes are refused.
std::unique_ptr<kel::GraphArena> decoded(std::string_view bytes, std::string& error) {
    auto arena = installed(kel::decode_binary_snapshot(bytes, error));
    FUZZ_CHECK(arena != nullptr || !error.empty());
    return arena;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto first = decoded(bytes, error);

    MemorySource source(bytes);
    std::string chunked_error;
    const auto chunked = installed(kel::decode_binary_snapshot(source, chunked_error, nullptr, 7));
    FUZZ_CHECK((chunked != nullptr) == (first != nullptr));
    FUZZ_CHECK(chunked_error == error);
    if (!first) return 0;

    const std::string once = kel::encode_binary_snapshot(*first);
    FUZZ_CHECK(kel::encode_binary_snapshot(*chunked) == once);
    std::string again;
    const auto second = decoded(once, again);
    FUZZ_CHECK(second != nullptr);
    FUZZ_CHECK(kel::encode_binary_snapshot(*second) == once);
    return 0;
}
