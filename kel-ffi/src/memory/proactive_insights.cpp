// Proactive insights: JSON documents prepared for a developer and handed over
// once. The fetch returns each undelivered document's "text" and marks it
// delivered by adding the marked document as a newer member of
// `insight_json`; reads take the newest member, so it is never returned again.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_canonical.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

const Symbol kInsightJson = intern("insight_json");

// The document with "delivered" set to true. A document that is not an
// object has no member to set and is replaced by {"delivered":true}.
JsonValue marked(JsonValue doc) {
    if (!doc.is_object()) doc = JsonValue::object();
    doc["delivered"] = true;
    return doc;
}

}  // namespace

Json insert_proactive_insight(OptText workspace_id, Text developer_id, Text insight_json) {
    auto arena = global_arena().write();
    Node node = make_record(
        workspace_id, now_millis(),
        {{"node_type", "ProactiveInsight"}, {"developer_id", developer_id}, {"insight_json", insight_json}});
    return inserted_result("Proactive insight inserted", arena->insert_node(std::move(node)));
}

namespace {

std::string no_insights() {
    JsonWriter w;
    w.begin_object().key("insights").begin_array().end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace

Json fetch_undelivered_insights(std::string_view developer_id) {
    // Most calls find nothing new: seeing that needs only the read lock, and
    // lets such calls run beside other readers. Whatever is listed is found
    // again under the write lock.
    {
        auto arena = global_arena().read();
        const SlotList* undelivered = arena->records(RecordKey::UndeliveredInsightByDeveloper, {developer_id});
        if (!undelivered || undelivered->empty()) return no_insights();
    }
    // The write lock covers finding and marking, so nothing runs in between.
    auto arena = global_arena().write();
    JsonWriter w;
    w.begin_object().key("insights").begin_array();
    std::vector<std::pair<NodeKey, JsonValue>> returned;
    std::string rewritten;
    const SlotList* undelivered = arena->records(RecordKey::UndeliveredInsightByDeveloper, {developer_id});
    walk_lists(arena->nodes, {undelivered}, [&](NodeKey key, const Node& node) {
        const auto text = value(node, kInsightJson);
        if (!text) return true;
        auto doc = parse_json(*text);
        if (!doc || is_delivered_insight(*doc)) return true;
        // Null when the document has no "text" or is not an object.
        const auto member = doc->find("text");
        if (member == doc->end()) {
            w.null();
        } else {
            rewritten.clear();
            append_canonical(rewritten, *member);
            w.raw(rewritten);
        }
        returned.emplace_back(key, std::move(*doc));
        return true;
    });
    w.end_array().key("status").string("success").end_object();

    for (auto& [key, doc] : returned) {
        if (Node* node = arena->node_mut(key)) {
            node->properties.write(1, "insight_json", canonical(marked(std::move(doc))));
        }
    }
    return w.take();
}

}  // namespace kel
