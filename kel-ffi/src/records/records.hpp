// The record conventions every memory and identity family builds on: how a
// record node is built and inserted, how properties are read and filtered,
// and the shapes of the common result texts.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph/arena.hpp"
#include "json/json_text.hpp"
#include "store/symbols.hpp"

namespace kel {

// Property names used across families, interned once.
namespace prop {
inline const Symbol node_type = intern("node_type");
inline const Symbol developer_id = intern("developer_id");
inline const Symbol workspace_id = intern("workspace_id");
inline const Symbol payload = intern("payload");
inline const Symbol semantic_insight = intern("semantic_insight");
}  // namespace prop

inline constexpr std::string_view kGlobalWorkspace = "GLOBAL";
inline constexpr std::string_view kSystemDeveloper = "SYSTEM";

using PropertyList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A record node: `id` and `marker` both `time`, the given workspace, and the
// properties written in order by actor 1 (counters 1, 2, ...).
Node make_record(std::optional<std::string_view> workspace, int64_t time, PropertyList properties);

// The value of a property: the first member its set yields.
inline std::optional<std::string_view> value(const Node& node, Symbol name) { return node.properties.value(name); }
inline std::string_view value_or_empty(const Node& node, Symbol name) { return value(node, name).value_or(""); }

inline bool has_type(const Node& node, std::string_view type) {
    const auto v = value(node, prop::node_type);
    return v && *v == type;
}

// The workspace scope of rules and recent knowledge items: a record without
// workspace or in "GLOBAL" is seen everywhere; a "GLOBAL" query sees all.
inline bool workspace_visible(std::optional<std::string_view> query, std::optional<std::string_view> node) {
    return !node || *node == kGlobalWorkspace || (query && (*node == *query || *query == kGlobalWorkspace));
}

// A node key's text as a JSON string ("\"NodeKey(1v1)\""), formatted on the
// stack for JsonWriter::raw: key texts never need escapes.
class QuotedKeyText {
public:
    explicit QuotedKeyText(NodeKey key);
    operator std::string_view() const { return {text_, size_}; }

private:
    char text_[32];  // the longest: "NodeKey(4294967295v4294967295)" in quotes
    size_t size_;
};

// {"msg":msg,"node_key":key,"status":"success"}
std::string inserted_result(std::string_view msg, NodeKey key);
// {"node_key":key,"status":"success"}
std::string key_result(NodeKey key);
// {"msg":msg,"status":status}
std::string message_result(std::string_view msg, std::string_view status);
// {"removed_count":n,"status":"success"}
std::string removed_result(uint64_t count);

}  // namespace kel
