#include "graph/recent_payloads.hpp"

#include <algorithm>

#include "json/json_canonical.hpp"
#include "store/symbols.hpp"

namespace kel {
namespace {
const Symbol kPayload = intern("payload");

// The canonical text of each payload value that parses, in yield order.
std::vector<std::string> rewrite_values(const Node& node) {
    std::vector<std::string> out;
    if (const auto members = node.properties.members(kPayload)) {
        std::string scratch;
        for (const std::string_view text : *members) {
            if (const auto doc = canonical_text(text, scratch)) out.emplace_back(*doc);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> recent_payloads(const GraphArena& arena, PayloadScope scope, std::string_view value,
                                         uint64_t limit) {
    std::vector<std::string> kept;
    if (limit == 0) return kept;
    // The index walks in final order, so the walk can stop at `limit`.
    arena.for_each_payload_node(scope, value, [&](const Node& node, PayloadIndex::Memo& rewritten) {
        if (!rewritten) rewritten = std::make_unique<std::vector<std::string>>(rewrite_values(node));
        for (const std::string& text : *rewritten) {
            kept.push_back(text);
            if (kept.size() == limit) return false;
        }
        return true;
    });
    std::reverse(kept.begin(), kept.end());
    return kept;
}

}  // namespace kel
