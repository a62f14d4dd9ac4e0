/*
 * Writes a NodeKey as the text NodeKey(<idx>v<version>) and reads such text back, accepting only
 * the exact spelling the writer produces.
 */
#include "node.hpp"

#include <charconv>

namespace kel {

void append_key_text(std::string& out, NodeKey key) {
    char digits[24];
    out += "NodeKey(";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, key.idx).ptr);
    out.push_back('v');
    out.append(digits, std::to_chars(digits, digits + sizeof digits, key.version).ptr);
    out.push_back(')');
}

std::optional<NodeKey> key_from_text(std::string_view text) {
    if (!text.starts_with("NodeKey(") || !text.ends_with(")")) return std::nullopt;
    const std::string_view body = text.substr(8, text.size() - 9);
    const size_t v = body.find('v');
    if (v == std::string_view::npos) return std::nullopt;
    NodeKey key;
    const auto idx = std::from_chars(body.data(), body.data() + v, key.idx);
    const auto version = std::from_chars(body.data() + v + 1, body.data() + body.size(), key.version);
    // Re-rendering rejects any spelling the writer would not produce: "NodeKey(07v1)" parses as
    // idx 7 but renders as "NodeKey(7v1)", and text left after either number fails the same way.
    if (idx.ec != std::errc() || version.ec != std::errc() || key_text(key) != text) return std::nullopt;
    return key;
}

std::string key_text(NodeKey key) {
    std::string s;
    append_key_text(s, key);
    return s;
}

}  // namespace kel
