// The roster: every developer account with its device and every authorized
// e-mail address, in slot order. Token hashes are never listed.
#include "globals.hpp"
#include "identity/access_records.hpp"
#include "operations.hpp"
#include "records.hpp"

namespace kel {

Json get_roster() {
    auto arena = global_arena().read();
    JsonWriter emails;
    JsonWriter accounts;
    emails.begin_array();
    accounts.begin_array();
    arena->nodes.for_each([&](NodeKey, const Node& node) {
        const auto type = value(node, prop::node_type);
        if (!type) return;
        if (*type == access::kAccountType) {
            accounts.begin_object();
            accounts.key("device_id").string(value_or_empty(node, access::device_id));
            accounts.key("device_name").string(value_or_empty(node, access::device_name));
            accounts.key("google_uid").string(value_or_empty(node, access::google_uid));
            accounts.key("hostname").string(value_or_empty(node, access::hostname));
            accounts.key("ide_name").string(value_or_empty(node, access::ide_name));
            accounts.key("team_id").string(value_or_empty(node, access::team_id));
            accounts.end_object();
        } else if (*type == access::kEmailType) {
            if (const auto email = value(node, access::email)) emails.string(*email);
        }
    });
    emails.end_array();
    accounts.end_array();
    JsonWriter w;
    w.begin_object().key("authorized_emails").raw(emails.buffer());
    w.key("developer_accounts").raw(accounts.buffer());
    w.key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
