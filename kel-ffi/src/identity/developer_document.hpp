// The per-developer documents (psych profile, core identity): one node per
// developer, found as the first node in slot order with the document's type
// and the developer's id. Fetches also require the document text itself, so
// a node without it is passed over; updates take any node of the developer.
#pragma once

#include <optional>
#include <string_view>

#include "arena.hpp"
#include "identity/first_match.hpp"
#include "records.hpp"

namespace kel {

inline std::optional<NodeKey> find_developer_document(const GraphArena& arena, std::string_view node_type,
                                                      std::string_view developer_id,
                                                      std::optional<Symbol> required_text = std::nullopt) {
    return first_match(arena, [&](const Node& node) {
        if (!has_type(node, node_type)) return false;
        const auto developer = value(node, prop::developer_id);
        if (!developer || *developer != developer_id) return false;
        return !required_text || value(node, *required_text).has_value();
    });
}

}  // namespace kel
