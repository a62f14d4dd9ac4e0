// Rules: behavioural rules stored per developer ("SYSTEM": everyone) and
// workspace (absent or "GLOBAL": everywhere).
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {
// Interned once, at static initialisation; a rule is listed only if it has a value under this
// symbol.
const Symbol kRuleText = intern("rule_text");
}

Json insert_rule(OptText workspace_id, Text developer_id, Text rule_text) {
    auto arena = global_arena().write();
    Node node = make_record(workspace_id, now_millis(),
                            {{"node_type", "Rule"}, {"developer_id", developer_id}, {"rule_text", rule_text}});
    const NodeKey key = arena->insert_node(std::move(node));
    return inserted_result("Rule inserted", key);
}

// Three cases: "GLOBAL" lists the caller's and SYSTEM's rules in every workspace; any other
// workspace W lists those stored with no workspace, with "GLOBAL" or with W; no workspace lists
// only those with no workspace or "GLOBAL".
Json fetch_rules(OptText workspace_id, Text developer_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("rules").begin_array();
    // The caller's rules and everyone's, in the workspaces visible from the
    // query, merged in slot order.
    const auto rules = [&](std::string_view developer, std::optional<std::string_view> workspace) {
        // A nullopt workspace selects rules stored without one, not rules of every workspace.
        return arena->records(RecordKey::RuleByDeveloperWorkspace, {developer, workspace});
    };
    const auto write_rule = [&](NodeKey key, const Node& node) {
        // A rule node without rule_text is skipped, yet the walk goes on.
        if (const auto rule = value(node, kRuleText)) {
            w.begin_object().key("key").raw(QuotedKeyText(key)).key("rule").string(*rule);
            w.key("workspace_id").optional_string(node.workspace_id.get()).end_object();
        }
        return true;
    };
    // This is true only when a workspace is given and equals "GLOBAL". That case uses the
    // developer-only index, so rules of every workspace match.
    if (workspace_id == kGlobalWorkspace) {
        walk_lists(arena->nodes,
                   {arena->records(RecordKey::RuleByDeveloper, {developer_id}),
                    arena->records(RecordKey::RuleByDeveloper, {kSystemDeveloper})},
                   write_rule);
    } else if (workspace_id) {
        walk_lists(arena->nodes,
                   {rules(developer_id, std::nullopt), rules(developer_id, kGlobalWorkspace),
                    rules(developer_id, workspace_id), rules(kSystemDeveloper, std::nullopt),
                    rules(kSystemDeveloper, kGlobalWorkspace), rules(kSystemDeveloper, workspace_id)},
                   write_rule);
    } else {
        walk_lists(arena->nodes,
                   {rules(developer_id, std::nullopt), rules(developer_id, kGlobalWorkspace),
                    rules(kSystemDeveloper, std::nullopt), rules(kSystemDeveloper, kGlobalWorkspace)},
                   write_rule);
    }
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

Json delete_rule(Text node_key_str) {
    auto arena = global_arena().write();
    const auto key = arena->resolve(node_key_str);
    // Only a node of type Rule is removed, so a key of any other node cannot delete it through
    // this call.
    if (key && has_type(*arena->nodes.get(*key), "Rule")) {
        arena->remove_node(*key);
        return message_result("Rule deleted", "success");
    }
    // Both an unresolvable key and a non-Rule node give this error.
    return message_result("Rule not found", "error");
}

}  // namespace kel
