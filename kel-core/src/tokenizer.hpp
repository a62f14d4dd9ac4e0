// The full-text tokenizer shared by indexed documents and queries: lower-case
// the whole text (full mappings, final sigma), split at runs of White_Space,
// and keep only the Alphabetic and numeric (Nd, Nl, No) characters of each
// word. No stemming, stop words or minimum length; repeats are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

std::vector<std::string> tokenize(std::string_view text);

namespace detail {
// The case-mapping library takes at most 2^31 - 1 bytes at a time. Longer
// texts are lower-cased in pieces cut where no case context can cross;
// exposed so that tests can exercise the cutting with small pieces.
std::vector<std::string> tokenize_in_pieces(std::string_view text, size_t max_piece);
}  // namespace detail

}  // namespace kel
