// Project goals: what a developer is working towards, per workspace. A
// workspace argument matches exactly; None lists every workspace.
#include "clock.hpp"
#include "globals.hpp"
#include "operations.hpp"
#include "records.hpp"

namespace kel {
namespace {
const Symbol kGoalText = intern("goal_text");
}

Json store_project_goal(Text developer_id, OptText workspace_id, Text goal_text) {
    auto arena = global_arena().write();
    Node node = make_record(workspace_id, now_millis(),
                            {{"node_type", "ProjectGoal"}, {"developer_id", developer_id}, {"goal_text", goal_text}});
    return key_result(arena->insert_node(std::move(node)));
}

Json fetch_project_goals(Text developer_id, OptText workspace_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("goals").begin_array();
    arena->nodes.for_each([&](NodeKey key, const Node& node) {
        const auto workspace = node.workspace_id.get();
        if (workspace_id && workspace != workspace_id) return;
        if (!has_type(node, "ProjectGoal")) return;
        if (value(node, prop::developer_id) != developer_id) return;
        w.begin_object().key("goal_text").string(value_or_empty(node, kGoalText));
        w.key("node_key").string(key_text(key)).key("timestamp").integer(node.marker);
        w.key("workspace_id").optional_string(workspace).end_object();
    });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
