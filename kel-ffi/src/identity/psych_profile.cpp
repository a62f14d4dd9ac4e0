// The psych profile: one document per developer, stored and returned as the
// host's own text. Updates add the new text; the node keeps marker 0.
#include "identity/developer_document.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {
constexpr std::string_view kProfileType = "UserPsychProfile";
const Symbol kStateJson = intern("state_json");
}  // namespace

Json fetch_psych_profile(Text developer_id) {
    auto arena = global_arena().read();
    JsonWriter w;
    w.begin_object();
    if (const auto key = find_developer_document(*arena, RecordKey::ProfileByDeveloper, developer_id, kStateJson)) {
        w.key("key").string(key_text(*key));
        w.key("profile").string(*value(*arena->nodes.get(*key), kStateJson));
    } else {
        w.key("profile").string("{}");
    }
    w.key("status").string("success").end_object();
    return w.take();
}

Json update_psych_profile(Text developer_id, Text state_json) {
    std::optional<NodeKey> found;
    {
        auto arena = global_arena().read();
        found = find_developer_document(*arena, RecordKey::ProfileByDeveloper, developer_id);
    }
    auto arena = global_arena().write();
    if (found) {
        // The node may have been removed since the search: then nothing is written.
        if (Node* node = arena->node_mut(*found)) node->properties.write(1, "state_json", state_json);
    } else {
        Node node = make_record(std::nullopt, now_millis(),
                                {{"node_type", kProfileType}, {"developer_id", developer_id}, {"state_json", state_json}});
        node.marker = 0;  // the profile is never ordered by time
        arena->insert_node(std::move(node));
    }
    JsonWriter w;
    w.begin_object().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
