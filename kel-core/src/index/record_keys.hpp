// The record keys the record families look nodes up by: for each, the node
// type, the fields and the order of its lists (see record_index.hpp).
#pragma once

#include <vector>

#include "index/record_index.hpp"
#include "json/json_canonical.hpp"

namespace kel {

enum class RecordKey : size_t {
    RuleByDeveloper,               // developer_id
    RuleByDeveloperWorkspace,      // developer_id, workspace
    GoalByDeveloper,               // developer_id
    GoalByDeveloperWorkspace,      // developer_id, workspace
    UndeliveredInsightByDeveloper, // developer_id; only insights a fetch would hand over
    MetricByDeveloper,             // developer_id
    KnowledgeItemNewest,           // (no field), newest first
    KnowledgeItemByWorkspace,      // workspace, newest first
    ExternalByDeveloper,           // developer_id
    ExternalByDeveloperQuery,      // developer_id, query
    DeploymentByUuid,              // uuid
    AccountByTokenHash,            // token_hash
    AccountByDeviceId,             // device_id
    AccountByGoogleUid,            // google_uid
    EmailByAddress,                // email
    ProfileByDeveloper,            // developer_id
    IdentityByDeveloper,           // developer_id
};

// The definitions in RecordKey order.
std::vector<RecordKeyDef> record_key_defs();

// An insight document counts as delivered only when its member "delivered"
// is the boolean true.
bool is_delivered_insight(const JsonValue& doc);

}  // namespace kel
