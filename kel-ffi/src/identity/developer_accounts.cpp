// Developer accounts: one record per issued API token, binding the developer's
// external user id, team, token hash and device. Tokens are validated by their
// hash, devices report host and editor, and access is withdrawn by device or
// by developer.
#include "identity/access_records.hpp"
#include "identity/revocation.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

constexpr size_t kMinTokenHashBytes = 10;

// The first account, in slot order, whose token hash equals `token_hash`.
// The lookup compares key texts in constant time (record_index.hpp).
std::optional<NodeKey> find_account_by_token(const GraphArena& arena, Text token_hash) {
    const SlotList* accounts = arena.records(RecordKey::AccountByTokenHash, {token_hash});
    if (!accounts) return std::nullopt;
    const uint32_t idx = accounts->first();
    return NodeKey{idx, arena.nodes.slots()[idx].version};
}

}  // namespace

Json provision_api_key(Text google_uid, Text team_id, Text token_hash, Text device_id, Text device_name) {
    auto arena = global_arena().write();
    Node node = make_record(std::nullopt, now_millis(),
                            {{"node_type", access::kAccountType},
                             {"google_uid", google_uid},
                             {"team_id", team_id},
                             {"token_hash", token_hash},
                             {"device_id", device_id},
                             {"device_name", device_name}});
    node.marker = 0;  // accounts are not ordered by creation time
    const NodeKey key = arena->insert_node(std::move(node));
    JsonWriter w;
    w.begin_object().key("device_id").string(device_id).key("google_uid").string(google_uid);
    w.key("msg").string("Key provisioned in Graph DB natively.").key("node_key").raw(QuotedKeyText(key));
    w.key("status").string("success").key("team_id").string(team_id).end_object();
    return w.take();
}

Json validate_developer_token(Text token_hash) {
    if (token_hash.size() < kMinTokenHashBytes) return value_error("Invalid token hash provided.");
    {
        auto arena = global_arena().read();
        if (const auto key = find_account_by_token(*arena, token_hash)) {
            const Node& node = *arena->nodes.get(*key);
            JsonWriter w;
            w.begin_object().key("developer_id").string(value(node, access::google_uid).value_or("unknown_uid"));
            w.key("status").string("success");
            w.key("team_id").string(value(node, access::team_id).value_or("unknown_team")).end_object();
            return w.take();
        }
    }
    return value_error("Token hash not found in Graph DB.");
}

Json update_device_info(Text token_hash, Text hostname, Text ide_name) {
    std::optional<NodeKey> key;
    {
        auto arena = global_arena().read();
        key = find_account_by_token(*arena, token_hash);
    }
    if (!key) return value_error("Token hash not found.");
    auto arena = global_arena().write();
    if (Node* node = arena->node_mut(*key)) {
        node->properties.write(1, "hostname", hostname);
        node->properties.write(1, "ide_name", ide_name);
    }
    return message_result("Device info updated", "success");
}

Json revoke_device_key(Text device_id) {
    return removed_result(revoke_matching(RecordKey::AccountByDeviceId, device_id));
}

Json revoke_developer_account(Text google_uid) {
    return removed_result(revoke_matching(RecordKey::AccountByGoogleUid, google_uid));
}

}  // namespace kel
