// External knowledge: results the host fetched from outside the graph for one
// developer's query, kept until their expiry time. Expired entries stay
// stored and are only skipped; workspaces play no part in the fetches.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_canonical.hpp"
#include "records/clock.hpp"
#include "records/globals.hpp"
#include "records/records.hpp"
#include "surface/operations.hpp"

namespace kel {
namespace {

constexpr std::string_view kExternalKnowledge = "ExternalKnowledge";
// Entries fetched on behalf of every developer.
constexpr std::string_view kBackgroundWorker = "GLOBAL_BACKGROUND_WORKER";
// The listing argument that sees every developer's entries.
constexpr std::string_view kEveryDeveloper = "GLOBAL";
const Symbol kQuery = intern("query");
const Symbol kResultJson = intern("result_json");
const Symbol kExpiresAt = intern("expires_at");

// A signed 64-bit decimal: an optional "+" or "-", then ASCII digits only.
std::optional<int64_t> parse_millis(std::string_view text) {
    // A leading '+' is stripped by hand because std::from_chars does not accept it for integers; a
    // '-' is left for from_chars.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    // After a '+', a '-' is not allowed: "+-5" keeps digits_from at 0 and fails the digit check.
    const size_t digits_from = !plus && !text.empty() && text.front() == '-' ? 1 : 0;
    // Empty text, or a sign on its own, has no digits and is rejected.
    if (text.size() == digits_from) return std::nullopt;
    for (size_t i = digits_from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A value outside the int64 range makes from_chars report result_out_of_range; e.g.
    // "9223372036854775808" is rejected.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Expired when `expires_at` reads as a time strictly before `now`; a missing
// or unreadable value never expires.
bool expired(const Node& node, int64_t now) {
    const auto text = value(node, kExpiresAt);
    if (!text) return false;
    const auto at = parse_millis(*text);
    // An entry whose expiry equals now exactly is still returned.
    return at && *at < now;
}

}  // namespace

// workspace_id may be absent; it is stored on the node, but the fetches below never consult it.
Json insert_external_knowledge(OptText workspace_id, Text developer_id, Text query, Text result_json,
                               int64_t expires_at) {
    auto arena = global_arena().write();
    // The expiry is stored as decimal text, and parse_millis reads it back to the same value.
    const std::string expires_text = std::to_string(expires_at);
    Node node = make_record(workspace_id, now_millis(),
                            {{"node_type", kExternalKnowledge},
                             {"developer_id", developer_id},
                             {"query", query},
                             {"result_json", result_json},
                             {"expires_at", expires_text}});
    return inserted_result("External knowledge inserted", arena->insert_node(std::move(node)));
}

Json fetch_external_knowledge(std::string_view developer_id, std::string_view query) {
    auto arena = global_arena().read();
    // now is read once, so every entry in one call is judged against the same instant.
    const int64_t now = now_millis();
    JsonWriter w;
    w.begin_object().key("knowledge").begin_array();
    // One scratch buffer serves every canonical_text call in this walk.
    std::string scratch;
    walk_lists(arena->nodes, {arena->records(RecordKey::ExternalByDeveloperQuery, {developer_id, query})},
               [&](NodeKey, const Node& node) {
                   if (expired(node, now)) return true;
                   // A result text that canonical_text rejects is left out; an accepted one is
                   // spliced raw into the array.
                   if (const auto doc = canonical_text(value_or_empty(node, kResultJson), scratch)) w.raw(*doc);
                   return true;
               });
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

Json fetch_all_external_knowledge(std::string_view developer_id) {
    auto arena = global_arena().read();
    const int64_t now = now_millis();
    // Only the exact text "GLOBAL" lists every developer; any other value, including an empty one,
    // lists one developer plus the background worker's entries.
    const bool everyone = developer_id == kEveryDeveloper;
    JsonWriter w;
    w.begin_object().key("knowledge").begin_array();
    std::string scratch;
    const auto write_entry = [&](NodeKey key, const Node& node) {
        const auto developer = value(node, prop::developer_id);
        // Entries without a developer_id are skipped, even in the listing for every developer.
        if (!developer || expired(node, now)) return true;
        const auto doc = canonical_text(value_or_empty(node, kResultJson), scratch);
        // An entry whose stored result_json is rejected is skipped whole rather than written with
        // an empty result.
        if (!doc) return true;
        w.begin_object().key("developer_id").string(*developer).key("node_key").raw(QuotedKeyText(key));
        w.key("query").string(value_or_empty(node, kQuery)).key("result").raw(*doc).end_object();
        return true;
    };
    // The type list holds every ExternalKnowledge node, whichever developer it was stored for.
    if (everyone) {
        walk_lists(arena->nodes, {arena->records_of_type(kExternalKnowledge)}, write_entry);
    } else {
        // Merges the caller's own entries with those fetched for every developer.
        walk_lists(arena->nodes,
                   {arena->records(RecordKey::ExternalByDeveloper, {developer_id}),
                    arena->records(RecordKey::ExternalByDeveloper, {kBackgroundWorker})},
                   write_entry);
    }
    w.end_array().key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
