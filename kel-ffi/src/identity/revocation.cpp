#include "identity/revocation.hpp"

#include <vector>

#include "globals.hpp"
#include "records.hpp"

namespace kel {

uint64_t revoke_matching(std::string_view node_type, Symbol property, std::string_view wanted) {
    std::vector<NodeKey> found;
    {
        auto arena = global_arena().read();
        arena->nodes.for_each([&](NodeKey key, const Node& node) {
            if (!has_type(node, node_type)) return;
            const auto v = value(node, property);
            if (v && *v == wanted) found.push_back(key);
        });
    }
    auto arena = global_arena().write();
    for (const NodeKey key : found) {
        if (arena->nodes.contains(key)) arena->remove_node(key);
    }
    return found.size();
}

}  // namespace kel
