#include "arena.hpp"

#include <charconv>

namespace kel {

std::optional<NodeKey> GraphArena::resolve(std::string_view text) const {
    // Only slot idx can carry the text "NodeKey(<idx>v<version>)", so instead
    // of formatting every live key we read the two numbers back and accept them
    // only if formatting them gives exactly the caller's bytes.
    if (!text.starts_with("NodeKey(") || !text.ends_with(")")) return std::nullopt;
    std::string_view body = text.substr(8, text.size() - 9);
    const size_t v = body.find('v');
    if (v == std::string_view::npos) return std::nullopt;
    NodeKey key;
    auto r1 = std::from_chars(body.data(), body.data() + v, key.idx);
    auto r2 = std::from_chars(body.data() + v + 1, body.data() + body.size(), key.version);
    if (r1.ec != std::errc() || r2.ec != std::errc()) return std::nullopt;
    if (key_text(key) != text || !nodes.contains(key)) return std::nullopt;
    return key;
}

}  // namespace kel
