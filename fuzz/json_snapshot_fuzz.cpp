// The JSON snapshot decoder on arbitrary text. A text holding a NUL byte is
// never accepted, so neither is an accepted text with a NUL after it. Whatever
// is accepted writes a JSON snapshot that decodes to the same text again, and
// passes through the binary format unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "graph/arena.hpp"
#include "snapshot/snapshot_binary.hpp"
#include "snapshot/snapshot_json.hpp"

namespace {

std::unique_ptr<kel::GraphArena> installed(kel::ArenaSlots&& slots) {
    auto arena = std::make_unique<kel::GraphArena>();
    arena->replace(std::move(slots.nodes), std::move(slots.edges));
    return arena;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto slots = kel::decode_json_snapshot(text, error);
    if (!slots) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(!kel::decode_json_snapshot(std::string(text) + '\0' + "{}", error).has_value());
    const std::string written = installed(std::move(*slots))->to_json();

    auto again = kel::decode_json_snapshot(written, error);
    FUZZ_CHECK(again.has_value());
    const auto arena = installed(std::move(*again));
    FUZZ_CHECK(arena->to_json() == written);

    auto through_binary = kel::decode_binary_snapshot(kel::encode_binary_snapshot(*arena), error);
    FUZZ_CHECK(through_binary.has_value());
    FUZZ_CHECK(installed(std::move(*through_binary))->to_json() == written);
    return 0;
}
