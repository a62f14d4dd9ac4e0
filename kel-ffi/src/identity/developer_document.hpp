// The per-developer documents (psych profile, core identity): one node per
// developer, found as the first node in slot order with the document's type
// and the developer's id. Fetches also require the document text itself, so
// a node without it is passed over; updates take any node of the developer.
#pragma once

#include <optional>
#include <string_view>

#include "graph/arena.hpp"
#include "records/records.hpp"

namespace kel {

// `listed_by` lists the document type's nodes by developer (record_keys.hpp).
inline std::optional<NodeKey> find_developer_document(const GraphArena& arena, RecordKey listed_by,
                                                      std::string_view developer_id,
                                                      std::optional<Symbol> required_text = std::nullopt) {
    std::optional<NodeKey> found;
    walk_lists(arena.nodes, {arena.records(listed_by, {developer_id})}, [&](NodeKey key, const Node& node) {
        if (required_text && !value(node, *required_text)) return true;
        found = key;
        return false;
    });
    return found;
}

}  // namespace kel
