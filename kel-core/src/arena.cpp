#include "arena.hpp"

namespace kel {

std::optional<NodeKey> GraphArena::resolve(std::string_view text) const {
    // Only slot idx can carry the text "NodeKey(<idx>v<version>)", so instead
    // of formatting every live key the text is read back, and accepted only if
    // it is exactly that key's text.
    const auto key = key_from_text(text);
    if (!key || !nodes.contains(*key)) return std::nullopt;
    return key;
}

}  // namespace kel
