// The tokens of JSON text as the canonical writer writes them: strings with
// only its escapes, and number texts. Shared by the canonical-form check and
// the direct rewrite of stored documents.
#pragma once

#include <cstdint>
#include <string_view>

namespace kel {

// Scans a string whose opening quote is at `quote`; returns the end of its
// body (the closing quote), or null unless the body is strict UTF-8 with only
// the escapes the string writer writes.
const uint8_t* canonical_string_body_end(const uint8_t* quote, const uint8_t* end);

// Compares the decoded texts of two string bodies that hold only canonical
// escapes, in ascending byte order: <0, 0 or >0.
int compare_canonical_strings(std::string_view a, std::string_view b);

// A number at `p` by the JSON grammar, not yet read.
struct NumberToken {
    const uint8_t* end;  // null when `p` holds no number
    bool floating;       // has a fraction or an exponent
};
NumberToken scan_number(const uint8_t* p, const uint8_t* end);

// Whether a number token is exactly the text the canonical writer gives for
// the value the parser reads from it. Floating tokens longer than any
// canonical number text are refused without reading them.
bool is_canonical_number(std::string_view token, bool floating);

inline bool is_json_white_space(uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace kel
