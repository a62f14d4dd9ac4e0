// Whether a JSON text holds an object whose member `name` is the boolean
// true, read without building the document. Loads ask this of every stored
// insight; parsing each into a document cost more than the answer.
#pragma once

#include <optional>
#include <string_view>

namespace kel {

// Nothing when parse_json refuses `text`; else whether it is an object whose
// member `name` (its last, when repeated) is the boolean true.
std::optional<bool> json_member_is_true(std::string_view text, std::string_view name);

}  // namespace kel
