// Research metrics: JSON documents of measurements per developer, returned
// parsed and rewritten canonically, across every workspace.
#include <string>
#include <string_view>

#include "clock.hpp"
#include "globals.hpp"
#include "json_canonical.hpp"
#include "operations.hpp"
#include "records.hpp"

namespace kel {
namespace {
const Symbol kPayloadJson = intern("payload_json");
}

Json insert_research_metric(OptText workspace_id, Text developer_id, Text payload_json) {
    auto arena = global_arena().write();
    Node node = make_record(
        workspace_id, now_millis(),
        {{"node_type", "ResearchMetric"}, {"developer_id", developer_id}, {"payload_json", payload_json}});
    return inserted_result("Research metric inserted", arena->insert_node(std::move(node)));
}

Json fetch_research_metrics(std::string_view developer_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("metrics").begin_array();
    std::string rewritten;
    walk_lists(arena->nodes, {arena->records(RecordKey::MetricByDeveloper, {developer_id})},
               [&](NodeKey, const Node& node) {
                   const auto text = value(node, kPayloadJson);
                   if (!text) return true;
                   const auto doc = parse_json(*text);
                   if (!doc) return true;  // stays stored, never listed
                   rewritten.clear();
                   append_canonical(rewritten, *doc);
                   w.raw(rewritten);
                   return true;
               });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
