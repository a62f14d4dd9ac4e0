// Reading a machine-readable query: one JSON value of the shape
// {"action": <string>, "payload": <any>} (or the pair [action, payload]).
// A text of any other shape is described as the parser would: what was wrong
// and at which line and column.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/json_canonical.hpp"

namespace kel {

struct MachineQuery {
    std::string action;
    JsonValue payload;
};

// The query, or the description of why the text is not one.
std::variant<MachineQuery, std::string> parse_machine_query(std::string_view text);

}  // namespace kel
