// The canonical rewrite of a stored JSON text in one pass, without building
// a document: the same text append_canonical writes for what parse_json
// reads, for the shapes stored documents usually have.
#pragma once

#include <string>
#include <string_view>

namespace kel {

// Appends the canonical text of `text`: white space dropped, numbers written
// by the number rule, object members sorted by key. Returns false, with `out`
// as it was, for what it leaves to the parser: texts that do not parse,
// duplicate keys, escapes the string writer writes differently (such as
// "\/" or "\u0041"), numbers out of range, nesting past the parser's limit.
bool append_canonical_direct(std::string& out, std::string_view text);

}  // namespace kel
