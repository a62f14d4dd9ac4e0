// The binary snapshot decoder on arbitrary bytes. Whatever it accepts is an
// arena that encodes to a snapshot it accepts again, and that second decoding
// encodes to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "graph/arena.hpp"
#include "snapshot/snapshot_binary.hpp"

namespace {

// Decodes into a fresh arena; null when the bytes are refused.
std::unique_ptr<kel::GraphArena> decoded(std::string_view bytes) {
    std::string error;
    auto slots = kel::decode_binary_snapshot(bytes, error);
    if (!slots) {
        FUZZ_CHECK(!error.empty());
        return nullptr;
    }
    auto arena = std::make_unique<kel::GraphArena>();
    arena->replace(std::move(slots->nodes), std::move(slots->edges));
    return arena;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto first = decoded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!first) return 0;
    const std::string once = kel::encode_binary_snapshot(*first);
    const auto second = decoded(once);
    FUZZ_CHECK(second != nullptr);
    FUZZ_CHECK(kel::encode_binary_snapshot(*second) == once);
    return 0;
}
