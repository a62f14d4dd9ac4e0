// Episodic logs: JSON episodes of a developer's work in a workspace, with an
// optional embedding, indexed for full-text search and read back newest
// first per workspace or per developer. Logs carry no node type.
#include "graph/recent_payloads.hpp"
#include "records/clock.hpp"
#include "records/embedding_rule.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "records/text_index.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

// {"logs":[payloads, oldest first],"status":"success"}
std::string logs_result(const std::vector<std::string>& payloads) {
    std::string out = "{\"logs\":[";
    for (size_t i = 0; i < payloads.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += payloads[i];
    }
    out += "],\"status\":\"success\"}";
    return out;
}

}  // namespace

Json insert_episodic_log(Text workspace_id, Text developer_id, Text payload_json, OptFloatVec embedding) {
    auto arena = global_arena().write();
    const int64_t now = now_millis();
    auto checked = checked_embedding(embedding);
    if (!checked.ok()) return checked.error();

    Node node = make_record(workspace_id, now, {{"payload", payload_json}, {"developer_id", developer_id}});
    node.embedding = std::move(checked.value());
    const NodeKey key = arena->insert_node(std::move(node));

    auto index = global_bm25().write();
    index->add_document(key, payload_json);
    return message_result("Episodic log written natively to GraphArena.", "success");
}

Json fetch_episodic_logs(Text workspace_id, uint64_t limit) {
    std::vector<std::string> payloads;
    {
        auto arena = global_arena().read();
        payloads = recent_payloads(*arena, PayloadScope::Workspace, workspace_id, limit);
    }
    return logs_result(payloads);
}

Json fetch_episodic_logs_global(Text developer_id, uint64_t limit) {
    std::vector<std::string> payloads;
    {
        auto arena = global_arena().read();
        payloads = recent_payloads(*arena, PayloadScope::Developer, developer_id, limit);
    }
    return logs_result(payloads);
}

}  // namespace kel
