// The tokenizer's rules written with ICU's case mapping and character
// properties, character by character and without tables: the oracle that the
// generated tables and the one-pass tokenizer are compared with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::testing {

std::vector<std::string> icu_reference_tokenize(std::string_view text);

}  // namespace kel::testing
