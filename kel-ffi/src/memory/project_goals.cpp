// Project goals: what a developer is working towards, per workspace. A
// workspace argument matches exactly; None lists every workspace.
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {
// Interned once, at static initialisation; fetch_project_goals reads each goal's text through this
// symbol.
const Symbol kGoalText = intern("goal_text");
}

Json store_project_goal(Text developer_id, OptText workspace_id, Text goal_text) {
    auto arena = global_arena().write();
    // The goal's workspace, developer and text go into the new record, stamped with the current
    // time in milliseconds.
    Node node = make_record(workspace_id, now_millis(),
                            {{"node_type", "ProjectGoal"}, {"developer_id", developer_id}, {"goal_text", goal_text}});
    return key_result(arena->insert_node(std::move(node)));
}

Json fetch_project_goals(Text developer_id, OptText workspace_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object().key("goals").begin_array();
    // Given a workspace, the developer-and-workspace index matches it exactly; without one, the
    // developer-only index yields goals from every workspace.
    const SlotList* goals = workspace_id
                                ? arena->records(RecordKey::GoalByDeveloperWorkspace, {developer_id, workspace_id})
                                : arena->records(RecordKey::GoalByDeveloper, {developer_id});
    walk_lists(arena->nodes, {goals}, [&](NodeKey key, const Node& node) {
        // A goal without a goal_text property is still listed, with an empty string.
        w.begin_object().key("goal_text").string(value_or_empty(node, kGoalText));
        // The "timestamp" member is the node's marker.
        w.key("node_key").raw(QuotedKeyText(key)).key("timestamp").integer(node.marker);
        // "workspace_id" goes through optional_string because a goal may be stored without a
        // workspace.
        w.key("workspace_id").optional_string(node.workspace_id.get()).end_object();
        return true;
    });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
