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

std::string key_text(NodeKey key) {
    std::string s;
    append_key_text(s, key);
    return s;
}

}  // namespace kel
