/*
 * Gathers the newest `limit` parsed payload texts in one scope, canonicalised, and returns them
 * oldest first.
 */
#include "recent_payloads.hpp"

#include <algorithm>

#include "json_canonical.hpp"
#include "symbols.hpp"

namespace kel {
namespace {
const Symbol kPayload = intern("payload");
}

std::vector<std::string> recent_payloads(const GraphArena& arena, PayloadScope scope, std::string_view value,
                                         uint64_t limit) {
    std::vector<std::string> kept;
    if (limit == 0) return kept;
    // The index walks in final order, so the walk can stop at `limit`.
    arena.for_each_payload_node(scope, value, [&](NodeKey, const Node& node) {
        const auto members = node.properties.members(kPayload);
        if (!members) return true;
        for (const std::string_view text : *members) {
            auto parsed = parse_json(text);
            // Texts that do not parse are skipped and do not count toward `limit`.
            if (!parsed) continue;
            kept.push_back(canonical(*parsed));
            if (kept.size() == limit) return false;
        }
        return true;
    });
    // Collected newest first: with limit 2, node A (a1) newer than B (b1, b2) gives a1, b1,
    // returned as b1, a1.
    std::reverse(kept.begin(), kept.end());
    return kept;
}

}  // namespace kel
