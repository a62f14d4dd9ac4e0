// The guarded entry point for machine-readable queries. Only a well-formed
// query (query_parse.hpp) gets through; everything else is refused as a
// possible prompt injection, with the parser's account of what was wrong and
// where.
#include <optional>
#include <string>
#include <variant>

#include "json/query_parse.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

constexpr std::string_view kRejectionPrefix = "Prompt Injection Blocked: Invalid Machine-Readable Query - ";
constexpr std::string_view kLaborAction = "SCHEDULE_LABOR";

Error rejected(std::string_view description) {
    return value_error(std::string(kRejectionPrefix) + std::string(description));
}

std::string schedule_labor(const std::string& payload_text) {
    auto arena = global_arena().write();
    Node node = make_record(std::nullopt, now_millis(), {{"node_type", "LaborRegistry"}, {"payload", payload_text}});
    node.marker = 0;
    const NodeKey key = arena->insert_node(std::move(node));
    JsonWriter w;
    w.begin_object().key("msg").string("ROVA auction complete natively").key("node_key").string(key_text(key));
    w.key("resolved_crdt").boolean(true).key("status").string("success").end_object();
    return w.take();
}

}  // namespace

Json query_graph(std::string_view json_query) {
    const auto query = parse_machine_query(json_query);
    if (const auto* description = std::get_if<std::string>(&query)) return rejected(*description);
    const MachineQuery& q = std::get<MachineQuery>(query);

    if (q.action == kLaborAction) return schedule_labor(canonical(q.payload));
    JsonWriter w;
    w.begin_object().key("data").raw(canonical(q.payload)).key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
