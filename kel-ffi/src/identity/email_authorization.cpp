// The allow-list of e-mail addresses: one entry node per authorization,
// addresses kept and compared as exact bytes, duplicates allowed.
#include "identity/access_records.hpp"
#include "identity/revocation.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {

Json authorize_email(Text email) {
    auto arena = global_arena().write();
    Node node = make_record(std::nullopt, now_millis(), {{"node_type", access::kEmailType}, {"email", email}});
    node.marker = 0;  // entries are not ordered by creation time
    const NodeKey key = arena->insert_node(std::move(node));
    JsonWriter w;
    w.begin_object().key("email").string(email).key("msg").string("Email natively authorized in Graph DB.");
    w.key("node_key").string(key_text(key)).key("status").string("success").end_object();
    return w.take();
}

Flag is_email_authorized(Text email) {
    auto arena = global_arena().read();
    return arena->records(RecordKey::EmailByAddress, {email}) != nullptr;
}

Json revoke_authorized_email(Text email) {
    return removed_result(revoke_matching(RecordKey::EmailByAddress, email));
}

}  // namespace kel
