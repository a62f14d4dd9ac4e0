// Key texts: a caller's text names a node only by being byte-equal to the text
// of a current key. Resolution reads the text back instead of formatting every
// key, so it is checked against that straightforward walk over an arena whose
// slots carry small, large and vacant versions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "graph/arena.hpp"

namespace {

std::unique_ptr<kel::GraphArena> sample_arena() {
    using Raw = kel::SlotMap<kel::Node>::RawSlot;
    const std::vector<uint32_t> versions = {0, 1, 3, 2, 4294967295u, 1, 4294967294u, 7, 10, 99};
    std::vector<Raw> raw;
    for (const uint32_t version : versions) {
        Raw slot;
        slot.version = version;
        if (version & 1u) slot.value.emplace();
        raw.push_back(std::move(slot));
    }
    std::string error;
    auto nodes = kel::SlotMap<kel::Node>::from_raw(std::move(raw), error);
    FUZZ_CHECK(error.empty());
    auto arena = std::make_unique<kel::GraphArena>();
    arena->replace(std::move(nodes), kel::SlotMap<kel::Edge>());
    return arena;
}

std::optional<kel::NodeKey> resolve_by_walk(const kel::GraphArena& arena, std::string_view text) {
    std::optional<kel::NodeKey> found;
    arena.nodes.for_each([&](kel::NodeKey key, const kel::Node&) {
        if (!found && kel::key_text(key) == text) found = key;
    });
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::unique_ptr<kel::GraphArena> arena = sample_arena();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto key = kel::key_from_text(text)) FUZZ_CHECK(kel::key_text(*key) == text);
    const auto resolved = arena->resolve(text);
    const auto expected = resolve_by_walk(*arena, text);
    FUZZ_CHECK(resolved.has_value() == expected.has_value());
    if (resolved) FUZZ_CHECK(resolved->idx == expected->idx && resolved->version == expected->version);
    return 0;
}
