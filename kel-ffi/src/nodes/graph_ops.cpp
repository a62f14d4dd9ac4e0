// Operations on nodes of any type: the generic typed insert (indexed for
// full-text search), delete by key text, listing by type, and graph counts.
#include <algorithm>
#include <string>
#include <vector>

#include "json/json_text.hpp"
#include "records/clock.hpp"
#include "records/embedding_rule.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "records/text_index.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

constexpr std::string_view kMarker = "marker";
constexpr std::string_view kNodeKey = "node_key";

// Appends one listed node as an object: "marker" and "node_key", then every
// property with members (one member: a string; more: an array in yield
// order), all in ascending name order; a property named "marker" or
// "node_key" takes the place of the node field. Returns the sort value: the
// node's marker, or 0 when a property replaced it (it is not an integer).
int64_t append_listed_node(std::string& out, NodeKey key, const Node& node) {
    struct Field {
        std::string_view name;
        const std::vector<std::string_view>* members;  // null: a node field
    };
    const auto properties = node.properties.all();
    std::vector<Field> fields;
    fields.reserve(properties.size() + 2);
    bool marker_replaced = false, key_replaced = false;
    for (const auto& [symbol, members] : properties) {
        if (members.empty()) continue;
        const std::string_view name = symbol_text(symbol);
        marker_replaced |= name == kMarker;
        key_replaced |= name == kNodeKey;
        fields.push_back({name, &members});
    }
    if (!marker_replaced) fields.push_back({kMarker, nullptr});
    if (!key_replaced) fields.push_back({kNodeKey, nullptr});
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.name < b.name; });

    out.push_back('{');
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        if (i > 0) out.push_back(',');
        append_json_string(out, f.name);
        out.push_back(':');
        if (!f.members) {
            if (f.name == kMarker) {
                out += std::to_string(node.marker);
            } else {
                out.push_back('"');
                append_key_text(out, key);
                out.push_back('"');
            }
        } else if (f.members->size() == 1) {
            append_json_string(out, f.members->front());
        } else {
            out.push_back('[');
            for (size_t m = 0; m < f.members->size(); ++m) {
                if (m > 0) out.push_back(',');
                append_json_string(out, (*f.members)[m]);
            }
            out.push_back(']');
        }
    }
    out.push_back('}');
    return marker_replaced ? 0 : node.marker;
}

}  // namespace

Json insert_node_with_edges(Text node_type, Text metadata_json, OptText workspace_id, OptFloatVec embedding) {
    auto arena = global_arena().write();
    const int64_t now = now_millis();
    auto checked = checked_embedding(embedding);
    if (!checked.ok()) return checked.error();

    Node node;
    node.id = static_cast<uint64_t>(now);
    node.marker = now;
    node.workspace_id = OptionalText(workspace_id);
    node.embedding = std::move(checked.value());
    // The generic insert writes as actor "creation time", not as actor 1.
    node.properties = PropertyMap::from_writes(node.id, {{"semantic_insight", metadata_json}, {"node_type", node_type}});
    const NodeKey key = arena->insert_node(std::move(node));

    auto index = global_bm25().write();
    index->add_document(key, metadata_json);

    JsonWriter w;
    w.begin_object().key("node_id").string(std::to_string(now)).key("node_type").string(node_type);
    w.key("status").string("success").key("workspace_id").optional_string(workspace_id).end_object();
    return w.take();
}

Json delete_node(Text node_key_str) {
    auto arena = global_arena().write();
    const auto key = arena->resolve(node_key_str);
    if (!key) return message_result("Node not found", "error");
    arena->remove_node(*key);
    return message_result("Node deleted", "success");
}

Json fetch_nodes_by_type(Text node_type_query) {
    auto arena = global_arena().read();
    // Objects are written once into one buffer; the sort moves spans only.
    struct Listed {
        int64_t sort_value;
        size_t begin, end;
    };
    std::string objects;
    std::vector<Listed> listed;
    walk_lists(arena->nodes, {arena->records_of_type(node_type_query)}, [&](NodeKey key, const Node& node) {
        const size_t begin = objects.size();
        const int64_t sort_value = append_listed_node(objects, key, node);
        listed.push_back({sort_value, begin, objects.size()});
        return true;
    });
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.sort_value > b.sort_value; });

    std::string out;
    out.reserve(objects.size() + listed.size() + 32);
    out += "{\"nodes\":[";
    for (size_t i = 0; i < listed.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(objects, listed[i].begin, listed[i].end - listed[i].begin);
    }
    out += "],\"status\":\"success\"}";
    return out;
}

Json fetch_graph_metrics() {
    auto arena = global_arena().read();
    const auto count = [&](std::string_view type) -> uint64_t {
        const SlotList* nodes = arena->records_of_type(type);
        return nodes ? nodes->size() : 0;
    };
    const uint64_t episodic_logs = count("EpisodicLog"), knowledge_items = count("KnowledgeItem");
    JsonWriter w;
    w.begin_object().key("episodic_logs").unsigned_integer(episodic_logs);
    w.key("knowledge_items").unsigned_integer(knowledge_items).key("status").string("success");
    w.key("total_edges").unsigned_integer(arena->edges.len()).key("total_nodes").unsigned_integer(arena->nodes.len());
    w.end_object();
    return w.take();
}

}  // namespace kel
