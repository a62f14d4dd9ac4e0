// Rules: behavioural rules stored per developer ("SYSTEM": everyone) and
// workspace (absent or "GLOBAL": everywhere).
#include "clock.hpp"
#include "globals.hpp"
#include "operations.hpp"
#include "records.hpp"

namespace kel {
namespace {
const Symbol kRuleText = intern("rule_text");
}

Json insert_rule(OptText workspace_id, Text developer_id, Text rule_text) {
    auto arena = global_arena().write();
    Node node = make_record(workspace_id, now_millis(),
                            {{"node_type", "Rule"}, {"developer_id", developer_id}, {"rule_text", rule_text}});
    const NodeKey key = arena->insert_node(std::move(node));
    return inserted_result("Rule inserted", key);
}

Json fetch_rules(OptText workspace_id, Text developer_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("rules").begin_array();
    arena->nodes.for_each([&](NodeKey key, const Node& node) {
        if (!has_type(node, "Rule")) return;
        const auto workspace = node.workspace_id.get();
        if (!workspace_visible(workspace_id, workspace)) return;
        const auto developer = value(node, prop::developer_id);
        if (!developer || (*developer != developer_id && *developer != kSystemDeveloper)) return;
        const auto rule = value(node, kRuleText);
        if (!rule) return;
        w.begin_object().key("key").string(key_text(key)).key("rule").string(*rule);
        w.key("workspace_id").optional_string(workspace).end_object();
    });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

Json delete_rule(Text node_key_str) {
    auto arena = global_arena().write();
    const auto key = arena->resolve(node_key_str);
    if (key && has_type(*arena->nodes.get(*key), "Rule")) {
        arena->remove_node(*key);
        return message_result("Rule deleted", "success");
    }
    return message_result("Rule not found", "error");
}

}  // namespace kel
