// Process-wide table of interned property names. Nodes refer to property
// names by a small integer so that each node stores a name in one or two
// bytes and scans compare integers instead of texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel {

using Symbol = uint32_t;

// Returns the symbol of `name`, adding it on first use.
Symbol intern(std::string_view name);
// Returns the symbol of `name` if it was ever interned.
std::optional<Symbol> find_symbol(std::string_view name);
// The text of a symbol; valid for the life of the process.
std::string_view symbol_text(Symbol s);

}  // namespace kel
