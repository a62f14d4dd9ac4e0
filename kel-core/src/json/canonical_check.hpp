// Whether a stored JSON text is already in canonical form, so that a fetch
// can copy it as is instead of parsing and rewriting it.
#pragma once

#include <string_view>

namespace kel {

// True only when `text` parses and append_canonical writes exactly `text`
// back for it. One pass, no allocation. False means "rewrite it": it is also
// the answer for the rare forms this check does not try to prove, such as
// floating numbers too long to be any canonical number text.
bool is_canonical_json(std::string_view text);

}  // namespace kel
