/*
 * Gathers the matching keys while holding only the read lock, then takes the write lock to delete
 * them.
 */
#include "identity/revocation.hpp"

#include <vector>

#include "records/globals.hpp"
#include "records/records.hpp"

namespace kel {

uint64_t revoke_matching(RecordKey record_key, std::string_view wanted) {
    std::vector<NodeKey> found;
    {
        auto arena = global_arena().read();
        walk_lists(arena->nodes, {arena->records(record_key, {wanted})}, [&](NodeKey key, const Node&) {
            found.push_back(key);
            return true;
        });
    }
    auto arena = global_arena().write();
    for (const NodeKey key : found) {
        // Keys whose node went away between the two locks are skipped, yet still count in the
        // returned total.
        if (arena->nodes.contains(key)) arena->remove_node(key);
    }
    return found.size();
}

}  // namespace kel
