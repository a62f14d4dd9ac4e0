/*
 * Counts what a memory folder holds without its lock: FolderReader and rebuild_folder build the
 * graph as a recovery would. Nodes are then tallied by their node_type value, and the result is
 * written as one JSON object with its keys in ascending order. A failure in either step is
 * returned as a journal error prefixed "cannot read".
 */
#include "durable/folder_summary.hpp"

#include <map>

#include "durable/folder_reader.hpp"
#include "json/json_text.hpp"
#include "store/symbols.hpp"

namespace kel {

Outcome<std::string> summarize_memory_folder(const std::string& folder) {
    FolderReader reader;
    if (auto err = reader.open(folder)) return journal_error("cannot read " + *err);
    GraphArena arena;
    FolderState state;
    if (auto err = rebuild_folder(reader, arena, state)) return journal_error("cannot read " + *err);

    std::map<std::string, uint64_t> by_type;  // ascending, as keys are written
    uint64_t without_type = 0;
    // When find_symbol finds no node_type symbol, no node is looked up and every node counts as
    // without type.
    const std::optional<Symbol> node_type = find_symbol("node_type");
    arena.nodes.for_each([&](NodeKey, const Node& node) {
        const auto type = node_type ? node.properties.value(*node_type) : std::nullopt;
        if (type) {
            ++by_type[std::string(*type)];
        } else {
            ++without_type;
        }
    });
    // Written as raw JSON because the map already yields types in ascending order. A comma goes
    // before every entry but the first.
    std::string types = "{";
    for (const auto& [type, count] : by_type) {
        if (types.size() > 1) types.push_back(',');
        append_json_string(types, type);
        types.push_back(':');
        types += std::to_string(count);
    }
    types.push_back('}');

    JsonWriter w;
    // Counts the bytes of whole records after the journal header. It is 0 with no journal (both 0)
    // or with a header alone, since header_end then equals journal_end.
    w.begin_object().key("bytes_since_checkpoint").unsigned_integer(state.journal_end - state.header_end);
    w.key("checkpoint").unsigned_integer(reader.generation()).key("edges").unsigned_integer(arena.edges.len());
    w.key("nodes").unsigned_integer(arena.nodes.len()).key("nodes_by_type").raw(types);
    w.key("nodes_without_type").unsigned_integer(without_type);
    w.key("records_since_checkpoint").unsigned_integer(state.records).key("status").string("success");
    w.end_object();
    return w.take();
}

}  // namespace kel
