// Curated sources: web addresses or domains the host has classified. The
// classification is the node type, chosen by the caller; only trusted and
// blacklisted sources can be deleted here. Global: no workspace, no developer.
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {
const Symbol kUrlOrDomain = intern("url_or_domain");
const Symbol kDescription = intern("description");
}  // namespace

Json store_curated_source(Text source_type, Text url_or_domain, Text description) {
    auto arena = global_arena().write();
    Node node = make_record(
        std::nullopt, now_millis(),
        {{"node_type", source_type}, {"url_or_domain", url_or_domain}, {"description", description}});
    return key_result(arena->insert_node(std::move(node)));
}

Json fetch_curated_sources(Text source_type) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("sources").begin_array();
    walk_lists(arena->nodes, {arena->records_of_type(source_type)}, [&](NodeKey key, const Node& node) {
        w.begin_object().key("description").string(value_or_empty(node, kDescription));
        w.key("node_key").string(key_text(key)).key("timestamp").integer(node.marker);
        w.key("url_or_domain").string(value_or_empty(node, kUrlOrDomain)).end_object();
        return true;
    });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

Json delete_curated_source(Text node_key_str) {
    auto arena = global_arena().write();
    const auto key = arena->resolve(node_key_str);
    if (key) {
        const Node& node = *arena->nodes.get(*key);
        if (has_type(node, "TrustedSource") || has_type(node, "BlacklistedSource")) {
            arena->remove_node(*key);
            return message_result("Curated source deleted", "success");
        }
    }
    return message_result("Curated source not found", "error");
}

}  // namespace kel
