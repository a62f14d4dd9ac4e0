// The roster: every developer account with its device and every authorized
// e-mail address, in slot order. Token hashes are never listed.
#include "identity/access_records.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {

Json get_roster() {
    auto arena = global_arena().read();
    // The arrays are built in separate writers because accounts are walked first, while
    // "authorized_emails" must come first in the result object.
    JsonWriter emails;
    JsonWriter accounts;
    emails.begin_array();
    accounts.begin_array();
    // Each account becomes one object with its keys in alphabetical order; an absent field is
    // written as an empty string.
    walk_lists(arena->nodes, {arena->records_of_type(access::kAccountType)}, [&](NodeKey, const Node& node) {
        accounts.begin_object();
        accounts.key("device_id").string(value_or_empty(node, access::device_id));
        accounts.key("device_name").string(value_or_empty(node, access::device_name));
        accounts.key("google_uid").string(value_or_empty(node, access::google_uid));
        accounts.key("hostname").string(value_or_empty(node, access::hostname));
        accounts.key("ide_name").string(value_or_empty(node, access::ide_name));
        accounts.key("team_id").string(value_or_empty(node, access::team_id));
        accounts.end_object();
        return true;
    });
    walk_lists(arena->nodes, {arena->records_of_type(access::kEmailType)}, [&](NodeKey, const Node& node) {
        // An entry without an email property is left out rather than listed as an empty string.
        if (const auto email = value(node, access::email)) emails.string(*email);
        return true;
    });
    // Both arrays must be closed before their buffers are spliced in unescaped below.
    emails.end_array();
    accounts.end_array();
    JsonWriter w;
    w.begin_object().key("authorized_emails").raw(emails.buffer());
    w.key("developer_accounts").raw(accounts.buffer());
    w.key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
