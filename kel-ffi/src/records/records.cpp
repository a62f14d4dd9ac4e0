#include "records/records.hpp"

#include <charconv>
#include <cstring>

namespace kel {

Node make_record(std::optional<std::string_view> workspace, int64_t time, PropertyList properties) {
    Node node;
    node.id = static_cast<uint64_t>(time);
    node.marker = time;
    node.workspace_id = OptionalText(workspace);
    node.properties = PropertyMap::from_writes(1, properties);
    return node;
}

QuotedKeyText::QuotedKeyText(NodeKey key) {
    char* const end = text_ + sizeof text_;
    std::memcpy(text_, "\"NodeKey(", 9);
    char* p = std::to_chars(text_ + 9, end, key.idx).ptr;
    *p++ = 'v';
    p = std::to_chars(p, end, key.version).ptr;
    std::memcpy(p, ")\"", 2);
    size_ = static_cast<size_t>(p + 2 - text_);
}

std::string inserted_result(std::string_view msg, NodeKey key) {
    JsonWriter w;
    w.begin_object().key("msg").string(msg).key("node_key").raw(QuotedKeyText(key));
    w.key("status").string("success").end_object();
    return w.take();
}

std::string key_result(NodeKey key) {
    JsonWriter w;
    w.begin_object().key("node_key").raw(QuotedKeyText(key)).key("status").string("success").end_object();
    return w.take();
}

std::string message_result(std::string_view msg, std::string_view status) {
    JsonWriter w;
    w.begin_object().key("msg").string(msg).key("status").string(status).end_object();
    return w.take();
}

std::string removed_result(uint64_t count) {
    JsonWriter w;
    w.begin_object().key("removed_count").unsigned_integer(count).key("status").string("success").end_object();
    return w.take();
}

}  // namespace kel
