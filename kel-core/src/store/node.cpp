/*
 * Formats node keys as "NodeKey(<idx>v<version>)" and parses them back, accepting only the
 * canonical text. As a result, each key has exactly one text and parsing a formatted key returns
 * the same key.
 */
#include "store/node.hpp"

#include <charconv>

namespace kel {

void append_key_text(std::string& out, NodeKey key) {
    // Twenty-four characters hold the at most ten digits of a uint32.
    char digits[24];
    out += "NodeKey(";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, key.idx).ptr);
    out.push_back('v');
    out.append(digits, std::to_chars(digits, digits + sizeof digits, key.version).ptr);
    out.push_back(')');
}

std::optional<NodeKey> key_from_text(std::string_view text) {
    if (!text.starts_with("NodeKey(") || !text.ends_with(")")) return std::nullopt;
    // This strips the eight-character prefix and the closing parenthesis; "NodeKey(12v3)" leaves
    // "12v3", which is split at its first 'v'.
    const std::string_view body = text.substr(8, text.size() - 9);
    const size_t v = body.find('v');
    if (v == std::string_view::npos) return std::nullopt;
    // Canonical decimal only: all digits, in range, no leading zero.
    const auto number = [](std::string_view digits, uint32_t& out) {
        // Empty digits and a leading zero are rejected, so "0" passes but "007" fails.
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // from_chars rejects signs and out-of-range values, and any trailing character fails the
        // end check.
        return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
    };
    NodeKey key;
    if (!number(body.substr(0, v), key.idx) || !number(body.substr(v + 1), key.version)) return std::nullopt;
    return key;
}

std::string key_text(NodeKey key) {
    std::string s;
    append_key_text(s, key);
    return s;
}

}  // namespace kel
