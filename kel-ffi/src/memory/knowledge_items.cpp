// Knowledge items: nodes of type "KnowledgeItem" made by the generic insert.
// Two listings: every item with its embedding, and the newest items visible
// in one workspace. Items carry no developer scope.
#include <algorithm>
#include <vector>

#include "globals.hpp"
#include "operations.hpp"
#include "records.hpp"

namespace kel {
namespace {

constexpr std::string_view kKnowledgeItem = "KnowledgeItem";

// "key", "payload" and "workspace_id" of an item object; the caller opens the
// object (and may write "embedding" before these).
void write_item_fields(JsonWriter& w, NodeKey key, const Node& node) {
    w.key("key").string(key_text(key)).key("payload").string(value_or_empty(node, prop::semantic_insight));
    w.key("workspace_id").optional_string(node.workspace_id.get());
}

// Each 32-bit value is widened and written as a 64-bit number, so 0.1f reads
// 0.10000000149011612; non-finite values are null.
void write_embedding(JsonWriter& w, const Node& node) {
    w.key("embedding").begin_array();
    if (node.embedding)
        for (const float f : *node.embedding) w.f64(static_cast<double>(f));
    w.end_array();
}

}  // namespace

Json fetch_all_knowledge_items(Text) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("items").begin_array();
    arena->nodes.for_each([&](NodeKey key, const Node& node) {
        if (!has_type(node, kKnowledgeItem)) return;
        w.begin_object();
        write_embedding(w, node);
        write_item_fields(w, key, node);
        w.end_object();
    });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

Json fetch_recent_knowledge_items(Text workspace_id, Text, uint64_t limit) {
    auto arena = global_arena().read();
    struct Visible {
        int64_t marker;
        NodeKey key;
        const Node* node;
    };
    std::vector<Visible> visible;
    arena->nodes.for_each([&](NodeKey key, const Node& node) {
        if (!has_type(node, kKnowledgeItem)) return;
        if (!workspace_visible(workspace_id, node.workspace_id.get())) return;
        visible.push_back({node.marker, key, &node});
    });
    // Newest first; equal markers keep slot order.
    std::stable_sort(visible.begin(), visible.end(),
                     [](const Visible& a, const Visible& b) { return a.marker > b.marker; });
    if (visible.size() > limit) visible.resize(limit);

    JsonWriter w;
    w.begin_object().key("items").begin_array();
    for (const Visible& v : visible) {
        w.begin_object();
        write_item_fields(w, v.key, *v.node);
        w.end_object();
    }
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
