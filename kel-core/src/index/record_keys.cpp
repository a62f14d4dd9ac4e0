/*
 * Builds the table of record keys that RecordIndex lists nodes under, along with two checks of
 * whether an insight was delivered. record_key_defs returns its rows in RecordKey order, because a
 * lookup names a definition by its position. Only the undelivered-insight key has a filter, so
 * that only insights whose stored document says "delivered" is false are listed.
 */
#include "index/record_keys.hpp"

#include "json/member_flag.hpp"

namespace kel {
namespace {

const Symbol kDeveloperId = intern("developer_id");
const Symbol kInsightJson = intern("insight_json");

// A fetch hands over an insight whose current document parses and is not
// delivered; only those are listed, so a fetch with nothing new is a lookup.
bool insight_undelivered(const Node& node) {
    const auto text = node.properties.value(kInsightJson);
    if (!text) return false;
    // The node is listed only when the check yields a value and that value is false; a result
    // without a value leaves it out.
    const auto delivered = json_member_is_true(*text, "delivered");
    return delivered && !*delivered;
}

}  // namespace

bool is_delivered_insight(const JsonValue& doc) {
    if (!doc.is_object()) return false;
    const auto it = doc.find("delivered");
    // Only a boolean true counts; a string "true" or a number 1 does not.
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

std::vector<RecordKeyDef> record_key_defs() {
    const KeyField developer = KeyField::of(kDeveloperId);
    const KeyField workspace = KeyField::workspace();
    // Rows must stay in RecordKey order: inserting one in the middle would shift every later key
    // onto the wrong definition.
    return {
        {"Rule", {developer}},
        {"Rule", {developer, workspace}},
        {"ProjectGoal", {developer}},
        {"ProjectGoal", {developer, workspace}},
        {"ProactiveInsight", {developer}, ListOrder::Slot, insight_undelivered},
        {"ResearchMetric", {developer}},
        {"KnowledgeItem", {}, ListOrder::NewestFirst},
        {"KnowledgeItem", {workspace}, ListOrder::NewestFirst},
        {"ExternalKnowledge", {developer}},
        {"ExternalKnowledge", {developer, KeyField::of(intern("query"))}},
        {"DeploymentMarker", {KeyField::of(intern("uuid"))}},
        {"DeveloperAccount", {KeyField::of(intern("token_hash"))}},
        {"DeveloperAccount", {KeyField::of(intern("device_id"))}},
        {"DeveloperAccount", {KeyField::of(intern("google_uid"))}},
        {"AuthorizedEmail", {KeyField::of(intern("email"))}},
        {"UserPsychProfile", {developer}},
        {"CoreIdentity", {developer}},
    };
}

}  // namespace kel
