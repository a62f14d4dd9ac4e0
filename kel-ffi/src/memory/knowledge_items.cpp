// Knowledge items: nodes of type "KnowledgeItem" made by the generic insert.
// Two listings: every item with its embedding, and the newest items visible
// in one workspace. Items carry no developer scope.
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

constexpr std::string_view kKnowledgeItem = "KnowledgeItem";

// "key", "payload" and "workspace_id" of an item object; the caller opens the
// object (and may write "embedding" before these).
void write_item_fields(JsonWriter& w, NodeKey key, const Node& node) {
    w.key("key").raw(QuotedKeyText(key)).key("payload").string(value_or_empty(node, prop::semantic_insight));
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
    walk_lists(arena->nodes, {arena->records_of_type(kKnowledgeItem)}, [&](NodeKey key, const Node& node) {
        w.begin_object();
        write_embedding(w, node);
        write_item_fields(w, key, node);
        w.end_object();
        return true;
    });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

Json fetch_recent_knowledge_items(Text workspace_id, Text, uint64_t limit) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("items").begin_array();
    // Newest first, equal markers in slot order: the items of the workspace,
    // of none and of "GLOBAL" merged, or every item for a "GLOBAL" query.
    const auto in_workspace = [&](std::optional<std::string_view> workspace) {
        return arena->records(RecordKey::KnowledgeItemByWorkspace, {workspace});
    };
    uint64_t written = 0;
    const auto write_item = [&](NodeKey key, const Node& node) {
        if (written == limit) return false;
        w.begin_object();
        write_item_fields(w, key, node);
        w.end_object();
        return ++written < limit;
    };
    if (workspace_id == kGlobalWorkspace) {
        walk_lists(arena->nodes, {arena->records(RecordKey::KnowledgeItemNewest, {})}, write_item);
    } else {
        walk_lists(arena->nodes,
                   {in_workspace(workspace_id), in_workspace(std::nullopt), in_workspace(kGlobalWorkspace)},
                   write_item);
    }
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
