// The core identity: one document per developer, stored and returned as the
// host's own text. The node's marker records the time of the last upsert.
#include "identity/developer_document.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {
constexpr std::string_view kIdentityType = "CoreIdentity";
const Symbol kIdentityPayload = intern("identity_payload");
}  // namespace

Json fetch_core_identity(Text developer_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object();
    // Passing the payload symbol makes a node that holds only the developer id read as not_found
    // here.
    if (const auto key = find_developer_document(*arena, RecordKey::IdentityByDeveloper, developer_id, kIdentityPayload)) {
        w.key("identity_payload").string(*value(*arena->nodes.get(*key), kIdentityPayload));
        w.key("status").string("success");
    } else {
        w.key("identity_payload").string("").key("status").string("not_found");
    }
    w.end_object();
    return w.take();
}

Json upsert_core_identity(Text developer_id, Text identity_payload) {
    auto arena = global_arena().write();
    // Any node of the developer is updated, even one lacking a payload; lookup and write share one
    // write lock, so no other writer can come between them.
    if (const auto key = find_developer_document(*arena, RecordKey::IdentityByDeveloper, developer_id)) {
        Node* node = arena->node_mut(*key);
        node->properties.write(1, "identity_payload", identity_payload);
        // Refreshing the marker makes it record this upsert's time, not the node's creation.
        node->marker = now_millis();
    } else {
        // The first upsert creates the node with no workspace, marked with the creation time.
        arena->insert_node(make_record(
            std::nullopt, now_millis(),
            {{"node_type", kIdentityType}, {"developer_id", developer_id}, {"identity_payload", identity_payload}}));
    }
    return message_result("Core identity upserted", "success");
}

}  // namespace kel
