// Research metrics: JSON documents of measurements per developer, returned
// in canonical form across every workspace.
#include <string>
#include <string_view>

#include "json/json_canonical.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {
// Interned once, at static initialisation; each metric's stored document is read through this
// symbol.
const Symbol kPayloadJson = intern("payload_json");
}

Json insert_research_metric(OptText workspace_id, Text developer_id, Text payload_json) {
    auto arena = global_arena().write();
    Node node = make_record(
        workspace_id, now_millis(),
        {{"node_type", "ResearchMetric"}, {"developer_id", developer_id}, {"payload_json", payload_json}});
    return inserted_result("Research metric inserted", arena->insert_node(std::move(node)));
}

// This takes only the read lock, so fetches can run beside other readers while inserts wait.
Json fetch_research_metrics(std::string_view developer_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("metrics").begin_array();
    // One buffer is reused to canonicalise every document; each result is written out before the
    // next call reuses it.
    std::string scratch;
    // The index is keyed by developer alone, so metrics from every workspace, and from none, are
    // listed together.
    walk_lists(arena->nodes, {arena->records(RecordKey::MetricByDeveloper, {developer_id})},
               [&](NodeKey, const Node& node) {
                   const auto text = value(node, kPayloadJson);
                   // A record without a payload_json property is skipped.
                   if (!text) return true;
                   // A document that does not parse stays stored, never listed.
                   if (const auto doc = canonical_text(*text, scratch)) w.raw(*doc);
                   return true;
               });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
