// Parsing caller-supplied JSON and writing it back canonically: compact,
// object keys in ascending byte order, duplicate keys keeping the last value,
// integers that fit 64 bits kept, every other number as a 64-bit float by the
// number rule. Nesting beyond kMaxJsonDepth is refused as unparseable, so no
// walk over caller JSON can exhaust the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kel {

inline constexpr size_t kMaxJsonDepth = 512;

using JsonValue = nlohmann::json;  // a parsed caller document

// Parses one whole JSON text (white space around it allowed). On failure
// returns nothing and, when `error` is given, stores the parser's description
// of the fault with its position.
std::optional<JsonValue> parse_json(std::string_view text, std::string* error = nullptr);

// Appends the canonical compact text of `value`.
void append_canonical(std::string& out, const JsonValue& value);
std::string canonical(const JsonValue& value);

// The canonical text of a stored JSON text, as parse_json and
// append_canonical give it: the text itself when it is already canonical,
// else its rewrite, made in `scratch`. Nothing when it does not parse.
std::optional<std::string_view> canonical_text(std::string_view text, std::string& scratch);

}  // namespace kel
